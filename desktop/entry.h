// The program's entry rules that need no toolkit: its one flag, read by the rules of Go's flag
// package, and the window height for a screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cv::desktop {

struct Flags {
  bool hide = false;
  std::vector<std::string> rest;  // the arguments after the flags
};

struct FlagsOutcome {
  std::optional<Flags> flags;  // none: the program ends
  int exit_code = 0;           // when it ends: 2 for an unknown or malformed flag, 0 for help
  std::string message;         // what goes to standard error then
};

// args without the program name; "-hide" or "--hide" (optionally "=true"/"=false"), "--" ends
// the flags, so does the first argument that is not one.
FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args);

// 85 % of the primary screen's height within [200, 1000]; 960 without a screen (height 0).
int CalculateWindowHeight(int screen_height);

}  // namespace cv::desktop
