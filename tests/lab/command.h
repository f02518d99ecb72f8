// Runs a program directly (no shell) and captures what it prints, for lab tests that drive
// `ip` and friends. The child inherits the calling thread's namespaces.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace cv::lab {

struct CommandResult {
  int exit_code = -1;  // -1 when the program was ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with argv; an error only when it could not be started.
base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

// RunCommand that also fails when the program does not exit with 0; the error names the command
// line and carries what it wrote to stderr. Returns its standard output.
base::Result<std::string> RunChecked(const std::vector<std::string>& argv);

// The words of a command line split at blanks ("link set wan0 up").
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace cv::lab
