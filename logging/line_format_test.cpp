#include "logging/line_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "logging/test_hooks.h"

namespace cv::logging {
namespace {

TEST(ShortenLoggerNameTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "WG", 9, "WG"},
      {"exactly fits", "Discovery", 9, "Discovery"},
      {"width zero", "WG", 0, ""},
      {"one word cut with ellipsis", "NetworkInven", 9, "NetworkI…"},
      {"one word at width one", "DNS", 1, "D"},
      {"last word shortened from the left", "alpha beta workstation", 16, "alpha beta …tion"},
      {"room of one keeps the first character", "ab efgh", 4, "ab e"},
      {"middle words dropped", "alpha beta gamma delta", 14, "alpha delta"},
      {"all but the last word", "ab cd efghijklmnop", 6, "ab cd"},
      {"first word too long", "abcdefghij klm", 5, "abcd…"},
      {"short first word alone", "ab cdefgh ijklmnopq", 5, "ab…"},
      {"counts characters not bytes", "café crème", 8, "café …me"},
      {"multi-byte word cut", "übergrößen", 5, "über…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortenLoggerName(c.text, c.width), c.want);
  }
}

TEST(FillLoggerNameTest, DottedLeaderCountsBytes) {
  struct Case {
    std::string name;
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"even length", "WG", 9, "WG . . . "},
      {"odd length starts with two blanks", "DNS", 9, "DNS  . . "},
      {"empty", "", 8, " . . . ."},
      {"full", "Discovery", 9, "Discovery"},
      {"ascii", "muller", 10, "muller . ."},
      {"multi-byte gets fewer fill characters", "müller", 10, "müller  ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FillLoggerName(c.text, c.width), c.want);
  }
}

TEST(NameColumnTest, DaemonWidths) {
  EXPECT_EQ(detail::NameColumn("WG", "", {9, 30}), "WG . . .  |  . . . . . . . . . . . . . . .");
  EXPECT_EQ(detail::NameColumn("DNS", "home", {9, 0}), "DNS  . . ");
  EXPECT_EQ(detail::NameColumn("Underlayer", "office", {9, 10}), "Underlay… | office . .");
}

TEST(MessageIndentTest, LinesUpWithTheMessageColumn) {
  EXPECT_EQ(detail::MessageIndent({9, 30}).size(), 79u);
  EXPECT_EQ(detail::MessageIndent({9, 0}).size(), 46u);
}

class FormatLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { test::ForceColors(std::nullopt); }

  // 2024-03-05 07:08:09.123999 UTC.
  static std::chrono::system_clock::time_point When() {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1709622489123999));
  }
};

TEST_F(FormatLineTest, GoldenLines) {
  const std::string column = detail::NameColumn("WG", "", {9, 30});
  struct Case {
    std::string name;
    Level level;
    bool colors;
    std::string message;
    std::string fields;
    std::string want;
  };
  const std::string prefix = "2024/03/05 07:08:09.123 | ";
  const std::string names = " | WG . . .  |  . . . . . . . . . . . . . . . | ";
  const Case cases[] = {
      {"info", kInfoLevel, false, "Opening bind", "", prefix + "INFO " + names + "Opening bind\n"},
      {"info has no colour", kInfoLevel, true, "x", "", prefix + "INFO " + names + "x\n"},
      {"dpanic shifts by one", kDPanicLevel, false, "x", "", prefix + "DPANIC" + names + "x\n"},
      {"unnamed level", Level(7), false, "x", "", prefix + "LEVEL(7)" + names + "x\n"},
      {"unnamed level never coloured", Level(7), true, "x", "",
       prefix + "LEVEL(7)" + names + "x\n"},
      {"warn coloured with its padding", kWarnLevel, true, "x", "",
       prefix + "\x1b[33mWARN \x1b[0m" + names + "x\n"},
      {"dpanic background", kDPanicLevel, true, "x", "",
       prefix + "\x1b[101mDPANIC\x1b[0m" + names + "x\n"},
      {"debug white", kDebugLevel, true, "x", "", prefix + "\x1b[37mDEBUG\x1b[0m" + names + "x\n"},
      {"empty message ends with the separator", kErrorLevel, false, "", "",
       prefix + "ERROR" + names + "\n"},
      {"fields", kInfoLevel, false, "m", "{\"a\": 1}",
       prefix + "INFO " + names + "m | {\"a\": 1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ForceColors(c.colors);
    EXPECT_EQ(detail::FormatLine({When(), c.level, column, c.message, c.fields}), c.want);
  }
}

TEST_F(FormatLineTest, LevelColored) {
  struct Case {
    Level level;
    std::string want;
  };
  const Case cases[] = {
      {kSillyLevel, "\x1b[34mt\x1b[0m"},
      {kTraceLevel, "\x1b[36mt\x1b[0m"},
      {kDebugLevel, "\x1b[37mt\x1b[0m"},
      {kInfoLevel, "t"},
      {kWarnLevel, "\x1b[33mt\x1b[0m"},
      {kErrorLevel, "\x1b[91mt\x1b[0m"},
      {kPanicLevel, "\x1b[101mt\x1b[0m"},
      {kFatalLevel, "\x1b[101mt\x1b[0m"},
      {Level(-9), "t"},
  };
  test::ForceColors(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.String());
    EXPECT_EQ(LevelColored(c.level, "t"), c.want);
  }
  test::ForceColors(false);
  EXPECT_EQ(LevelColored(kErrorLevel, "t"), "t");
}

TEST(DecideColorsTest, Table) {
  struct Case {
    std::string name;
    const char* no_color;
    const char* term;
    bool terminal;
    bool want;
  };
  const Case cases[] = {
      {"terminal", nullptr, "xterm-256color", true, true},
      {"terminal without TERM", nullptr, nullptr, true, true},
      {"NO_COLOR set", "1", "xterm", true, false},
      {"NO_COLOR empty counts as unset", "", "xterm", true, true},
      {"dumb terminal", nullptr, "dumb", true, false},
      {"not a terminal", nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::DecideColors(c.no_color, c.term, c.terminal), c.want);
  }
}

}  // namespace
}  // namespace cv::logging
