// External programs as the DNS appliers run them. Arguments are handed to the program one by
// one, never through a shell. All three operations fail when the program cannot start or ends
// with a non-zero status ("exit status 1"); Output and CombinedOutput also return what the
// program wrote when it failed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cv::platdns {

struct CommandOutput {
  std::string output;
  base::Error error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Waits for the program and discards its output.
  virtual base::Error Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Standard output.
  virtual CommandOutput Output(const std::string& program,
                               const std::vector<std::string>& args) = 0;
  // Standard output and standard error together.
  virtual CommandOutput CombinedOutput(const std::string& program,
                                       const std::vector<std::string>& args) = 0;
};

// Starts programs on this host. program must be an absolute path: nothing is searched for.
std::shared_ptr<CommandRunner> NewSystemCommandRunner();

// Logs each command at trace level ("# program args...", each through QuoteIfNeeded) on the
// package logger, then hands it to runner.
std::shared_ptr<CommandRunner> NewLoggedCommandRunner(std::shared_ptr<CommandRunner> runner);

// text unchanged when it is not empty and holds no blank, tab, line feed, carriage return,
// quote, backslash or any of ` $ | & ; < > * ? ( ) [ ] { }; otherwise text as a Go "%q" literal
// (an empty text gives "").
std::string QuoteIfNeeded(std::string_view text);

}  // namespace cv::platdns
