#include "wireguard/device/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& value, format_context& ctx) const {
    ++*value.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace cv::wireguard::device {
namespace {

TEST(LogFunctionTest, FormatsOnlyTheLinesItsSinkTakes) {
  struct Case {
    const char* name;
    bool with_test;
    bool enabled;
    std::vector<std::string> want_lines;
    int want_formats;
  };
  const Case cases[] = {
      {"no test", false, false, {"line counted"}, 1},
      {"enabled", true, true, {"line counted"}, 1},
      {"refused", true, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    LogFunction::Sink sink = [&lines](std::string_view line) { lines.emplace_back(line); };
    const bool enabled = c.enabled;
    LogFunction log =
        c.with_test ? LogFunction(sink, [enabled] { return enabled; }) : LogFunction(sink);
    int formats = 0;
    log("line {}", Counted{&formats});
    EXPECT_EQ(lines, c.want_lines);
    EXPECT_EQ(formats, c.want_formats);
  }
}

TEST(LogFunctionTest, AskedAgainForEveryLine) {
  bool enabled = false;
  std::vector<std::string> lines;
  LogFunction log([&lines](std::string_view line) { lines.emplace_back(line); },
                  [&enabled] { return enabled; });
  log("first {}", 1);
  enabled = true;
  log("second {}", 2);
  enabled = false;
  log("third {}", 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"second 2"}));
}

}  // namespace
}  // namespace cv::wireguard::device
