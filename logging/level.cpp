#include "logging/level.h"

#include <array>
#include <optional>

#include "base/strings.h"

namespace cv::logging {
namespace {

constexpr int kFirstNamed = -3;
constexpr std::array<std::string_view, 9> kNames = {"silly", "trace",  "debug", "info", "warn",
                                                    "error", "dpanic", "panic", "fatal"};
constexpr std::array<std::string_view, 9> kCapitalNames = {
    "SILLY", "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"};

// The index into the name tables, or -1 for an unnamed value.
int NameIndex(Level level) {
  const int index = level.Get() - kFirstNamed;
  return index >= 0 && index < static_cast<int>(kNames.size()) ? index : -1;
}

// The level whose name in either table is exactly text.
std::optional<Level> MatchName(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i] || text == kCapitalNames[i]) {
      return Level(static_cast<std::int8_t>(kFirstNamed + static_cast<int>(i)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Level::String() const {
  const int index = NameIndex(*this);
  if (index < 0) return fmt::format("Level({})", value_);
  return std::string(kNames[index]);
}

std::string Level::CapitalString() const {
  const int index = NameIndex(*this);
  if (index < 0) return fmt::format("LEVEL({})", value_);
  return std::string(kCapitalNames[index]);
}

base::Error Level::UnmarshalText(std::string_view text) {
  base::Result<Level> parsed = ParseLevel(text);
  if (!parsed.ok()) return parsed.error();
  *this = *parsed;
  return {};
}

base::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return kInfoLevel;
  if (std::optional<Level> level = MatchName(text)) return *level;
  if (std::optional<Level> level = MatchName(base::ToLower(text))) return *level;
  return base::Errorf("unrecognized level: {}", base::Quote(text));
}

}  // namespace cv::logging
