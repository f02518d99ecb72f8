#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "logging/level.h"
#include "logging/line_format.h"
#include "logging/test_hooks.h"

namespace cv::logging {
namespace {

// -1: follow the start-up decision; 0 or 1: set by SetColors or a test.
std::atomic<int> forced_colors{-1};

bool DecidedAtStart() {
  static const bool on = ColorsAllowedFor(isatty(STDOUT_FILENO) == 1);
  return on;
}

// The SGR code of a level's colour; 0 for levels shown plain.
int ColorCode(Level level) {
  switch (level.Get()) {
    case kDebugLevel.Get():
      return 37;  // white
    case kTraceLevel.Get():
      return 36;  // cyan
    case kSillyLevel.Get():
      return 34;  // blue
    case kWarnLevel.Get():
      return 33;  // yellow
    case kErrorLevel.Get():
      return 91;  // bright red
    case kDPanicLevel.Get():
    case kPanicLevel.Get():
    case kFatalLevel.Get():
      return 101;  // bright red background
    default:
      return 0;
  }
}

}  // namespace

std::string LevelColored(Level level, std::string_view text) {
  const int code = ColorCode(level);
  if (code == 0 || !detail::ColorsEnabled()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

void SetColors(bool on) { forced_colors.store(on ? 1 : 0, std::memory_order_relaxed); }

bool ColorsOn() { return detail::ColorsEnabled(); }

bool ColorsAllowedFor(bool output_is_terminal) {
  return test::DecideColors(std::getenv("NO_COLOR"), std::getenv("TERM"), output_is_terminal);
}

namespace detail {

bool ColorsEnabled() {
  const int forced = forced_colors.load(std::memory_order_relaxed);
  return forced >= 0 ? forced == 1 : DecidedAtStart();
}

}  // namespace detail

namespace test {

void ForceColors(std::optional<bool> on) {
  forced_colors.store(on ? static_cast<int>(*on) : -1, std::memory_order_relaxed);
}

bool DecideColors(const char* no_color, const char* term, bool stdout_is_terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_terminal;
}

}  // namespace test
}  // namespace cv::logging
