// Hooks for this library's tests: they redirect what the daemon never redirects. Not for
// production code.
#pragma once

#include <optional>

#include "logging/config.h"

namespace cv::logging::test {

// InitLogger option: the console output writes to fd (not owned) instead of standard error.
Option WithConsoleFd(int fd);

// Overrides the start-up colour decision; nullopt restores it.
void ForceColors(std::optional<bool> on);

// The start-up rule: colours unless NO_COLOR is non-empty, TERM is "dumb", or standard output
// is not a terminal. Null pointers stand for unset variables.
bool DecideColors(const char* no_color, const char* term, bool stdout_is_terminal);

}  // namespace cv::logging::test
