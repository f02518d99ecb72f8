// Runs a shell command line for tests that check the code against independent tools (python3,
// openssl, zbarimg) and captures what it prints.
#pragma once

#include <string>

namespace cv::testsupport {

struct ShellResult {
  int exit_code = -1;  // -1 when the shell could not start or was ended by a signal
  std::string output;  // standard output only
};

// Runs command_line with /bin/sh; the caller quotes its arguments.
ShellResult RunShell(const std::string& command_line);

// The text in single quotes for the shell: ShellQuote("it's") == "'it'\''s'".
std::string ShellQuote(const std::string& text);

}  // namespace cv::testsupport
