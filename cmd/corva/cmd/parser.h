// The command line parser built from the command records (the one user of CLI11).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/corva/cmd/command.h"

namespace cv::corva {

struct ParsedLine {
  // Help or the version: the text to print, with no hook and no client.
  bool print_only = false;
  std::string text{};
  std::vector<const Command*> path{};  // root to the selected command
  std::vector<std::string> args{};
  std::map<std::string, FlagValue> flags{};  // the selected command's and its ancestors'
  std::string help{};                        // the selected command's help
};

// Parses the words after the program name against the tree below root. Flag syntax errors are
// usage errors; a word under a command that has sub-commands but no such one gives "unknown
// command %q for %q" and a line that points to the command's help (not a usage error). Argument
// rules are not checked here. A bare group, a command without an action, `--help` and `help
// [COMMAND]` print help.
base::Result<ParsedLine> ParseCommandLine(const Command& root,
                                          const std::vector<std::string>& words,
                                          std::string_view version);

}  // namespace cv::corva
