// Level: the severity of a log record, a signed 8-bit number from silly (-3) to fatal (5); the
// zero value is info. A record of level L passes a threshold T when L >= T. Levels read and
// write as their lower-case names, so a Level serves as a flag value and a JSON text value.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::logging {

class Level {
 public:
  constexpr Level() = default;  // info
  constexpr explicit Level(std::int8_t value) : value_(value) {}

  // "silly" ... "fatal"; "Level(%d)" for any other value.
  std::string String() const;
  // "SILLY" ... "FATAL"; "LEVEL(%d)" for any other value.
  std::string CapitalString() const;
  // The lower-case name, as String().
  std::string MarshalText() const { return String(); }
  // Replaces the level by the one the text names (see ParseLevel); unchanged on error.
  base::Error UnmarshalText(std::string_view text);
  // Flag-value form of UnmarshalText.
  base::Error Set(std::string_view text) { return UnmarshalText(text); }
  // The numeric value.
  constexpr std::int8_t Get() const { return value_; }

  // Whether a record of level `level` passes this level as a threshold.
  constexpr bool Enabled(Level level) const { return level.value_ >= value_; }

  friend constexpr bool operator==(Level, Level) = default;
  friend constexpr auto operator<=>(Level, Level) = default;

 private:
  std::int8_t value_ = 0;
};

inline constexpr Level kSillyLevel{-3};
inline constexpr Level kTraceLevel{-2};
inline constexpr Level kDebugLevel{-1};
inline constexpr Level kInfoLevel{0};
inline constexpr Level kWarnLevel{1};
inline constexpr Level kErrorLevel{2};
inline constexpr Level kDPanicLevel{3};
inline constexpr Level kPanicLevel{4};
inline constexpr Level kFatalLevel{5};

// Empty text is info; the nine lower-case and nine upper-case names match exactly, other
// spellings after lower-casing ("Warn"). Blanks are not trimmed. Anything else fails with
// "unrecognized level: %q".
base::Result<Level> ParseLevel(std::string_view text);

// text in the level's terminal colour, or unchanged when colours are off for this process
// (NO_COLOR, TERM=dumb, or standard output not a terminal) or the level has no colour.
std::string LevelColored(Level level, std::string_view text);

// The process-wide colour switch that LevelColored and the command-line client's views read.
// Until SetColors is called it follows the start-up rule on standard output.
void SetColors(bool on);
bool ColorsOn();
// The start-up rule for an output: colours when it is a terminal, unless the environment's
// NO_COLOR is non-empty or TERM is "dumb".
bool ColorsAllowedFor(bool output_is_terminal);

// JSON text form, found by ADL for nlohmann's json types (templates so this header stays light).
template <class BasicJson>
void to_json(BasicJson& j, Level level) {
  j = level.String();
}
template <class BasicJson>
void from_json(const BasicJson& j, Level& level) {
  if (!j.is_string()) throw BasicJson::type_error::create(302, "level must be a string", &j);
  if (base::Error err = level.UnmarshalText(j.template get<std::string>())) {
    throw BasicJson::other_error::create(501, err.Message(), &j);
  }
}

}  // namespace cv::logging

template <>
struct fmt::formatter<cv::logging::Level> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(cv::logging::Level level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(level.String(), ctx);
  }
};
