#include "cmd/corva/cmd/logs.h"

#include <gtest/gtest.h>

#include "cmd/corva/cmd/usage_error.h"
#include "logging/test_hooks.h"

namespace cv::corva {
namespace {

TEST(LogsTest, ShortenLogColumn) {
  const std::string forty(40, 'i');
  const std::string ten(10, 'a'), fourteen(14, 'b'), twenty(20, 'c');
  const struct {
    std::string text;
    std::size_t width;
    std::string shown;
  } cases[] = {
      {"anything", 0, ""},
      {"API", 9, "API"},
      {forty, 30, std::string(29, 'i') + "…"},
      {"abc", 1, "a"},
      {std::string(31, 'x') + " tail", 30, std::string(29, 'x') + "…"},  // first word too long
      {ten + " " + fourteen + " " + twenty, 25, ten + " " + fourteen},   // first two words
      {"one two threefour", 12, "one two …our"},                         // room 4 for the last
      {"one two threefour", 9, "one two t"},                             // room 1
      {"aa bb cc dddddddddd", 12, "aa bb cc …dd"},
      {"aa bbbbbb cccccc dddddddddd", 13, "aa dddddddddd"},  // first and last
      {"aa bb cc dddddddddd", 9,
       "aa bb cc"},             // all but the last                      // first and last
      {"ééé ééé", 5, "ééé é"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortenLogColumn(c.text, c.width), c.shown) << c.text << " / " << c.width;
  }
}

TEST(LogsTest, FormatLogLine) {
  logging::test::ForceColors(false);
  const base::Time time = *base::ParseRFC3339("2026-03-14T11:26:53.987654+02:00");
  EXPECT_EQ(FormatLogLine(time, "warn", "API", "", "hello"),
            "2026/03/14 09:26:53.987 | WARN  | API  . .  |  . . . . . . . . . . . . . . . | hello");
  EXPECT_EQ(FormatLogLine(time, "", "API", "", "m").substr(26, 5), "INFO ");
  EXPECT_EQ(FormatLogLine(time, "information", "API", "", "m").substr(26, 11), "INFORMATION");
  logging::test::ForceColors(true);
  EXPECT_EQ(FormatLogLine(time, "warn", "API", "", "m").substr(26, 14), "\x1b[33mWARN \x1b[0m");
  logging::test::ForceColors(std::nullopt);
}

TEST(LogsTest, StreamEvents) {
  logging::test::ForceColors(false);
  const base::Time now = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  auto dropped = FormatLogStreamEvent("log.dropped", R"({"count":12})", now);
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(dropped->substr(0, 31), "2026/01/02 03:04:05.000 | WARN ");
  EXPECT_NE(dropped->find("| dropped 12 log records"), std::string::npos);
  auto untimed =
      FormatLogStreamEvent("log", R"({"level":"info","logger":"DNS","message":"x"})", now);
  ASSERT_TRUE(untimed.ok());
  EXPECT_EQ(untimed->substr(0, 23), "2026/01/02 03:04:05.000");
  EXPECT_EQ(*FormatLogStreamEvent("message", "{}", now), "");
  EXPECT_EQ(
      FormatLogStreamEvent("log", R"({"time":"yesterday"})", now).error().Message().substr(0, 31),
      "invalid log event time \"yesterd");
  EXPECT_EQ(FormatLogStreamEvent("log", "not json", now).error().Message().substr(0, 26),
            "invalid log event payload:");
  EXPECT_EQ(
      FormatLogStreamEvent("log.dropped", R"({"count":-1})", now).error().Message().substr(0, 34),
      "invalid log.dropped event payload:");
  logging::test::ForceColors(std::nullopt);
}

TEST(LogsTest, StreamPath) {
  EXPECT_EQ(*BuildLogsStreamPath({}), "/logs");
  EXPECT_EQ(*BuildLogsStreamPath({"debug", " API = TRACE "}),
            "/logs?level=debug&level=API%3Dtrace");
  EXPECT_EQ(*BuildLogsStreamPath({"WARN"}), "/logs?level=warn");
  const std::pair<const char*, const char*> bad[] = {
      {"=debug", "invalid level override \"=debug\": logger name is required"},
      {"API=", "invalid level override \"API=\": log level is required"},
      {"API=Default",
       "invalid level override \"API=Default\": default is not supported for "
       "stream-only levels"},
      {"default", "invalid log level \"default\""},
      {"  ", "invalid log level \"  \""},
      {"loud", "invalid log level \"loud\""},
  };
  for (const auto& [arg, message] : bad) {
    auto path = BuildLogsStreamPath({"debug", arg});
    ASSERT_FALSE(path.ok()) << arg;
    EXPECT_EQ(path.error().Message(), message);
    EXPECT_TRUE(IsUsageError(path.error()));
  }
}

}  // namespace
}  // namespace cv::corva
