#include "desktop/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace cv::desktop {
namespace {

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -hide\n    \tStart the window hidden\n", program);
}

std::optional<bool> ParseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagsOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  Flags flags;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags and is dropped
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {std::nullopt, 2, fmt::format("bad flag syntax: {}\n{}", arg, Usage(program))};
    }
    std::optional<std::string> value;
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {std::nullopt, 0, Usage(program)};
    if (name != "hide") {
      return {std::nullopt, 2,
              fmt::format("flag provided but not defined: -{}\n{}", name, Usage(program))};
    }
    std::optional<bool> parsed = value ? ParseBool(*value) : std::optional<bool>(true);
    if (!parsed) {
      return {std::nullopt, 2,
              fmt::format("invalid boolean value \"{}\" for -{}: parse error\n{}", *value, name,
                          Usage(program))};
    }
    flags.hide = *parsed;
  }
  flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {flags, 0, ""};
}

int CalculateWindowHeight(int screen_height) {
  if (screen_height <= 0) return 960;
  const int h = static_cast<int>(std::floor(screen_height * 0.85));
  return std::clamp(h, 200, 1000);
}

}  // namespace cv::desktop
