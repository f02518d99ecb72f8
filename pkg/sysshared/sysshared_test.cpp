#include "pkg/sysshared/sysshared.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace cv::sysshared {
namespace {

using base::Json;

TEST(SysShared, JsonForms) {
  base::Time noon = base::Time::FromUnix(1700000000, 5);
  struct Case {
    const char* name;
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {"health", Health{noon, "1.2.3", true},
       R"({"timestamp":"2023-11-14T22:13:20.000000005Z","version":"1.2.3","ok":true})"},
      {"empty links are left out", Links{}, "{}"},
      {"links", Links{"f", "c", "r", "u"}, R"({"foss":"f","cve":"c","releaseNotes":"r","ui":"u"})"},
      {"system info keeps empty texts",
       SystemInfo{"1.0", "linux", "amd64", Links{"", "", "", "unix:///run/corvad.sock"}, false},
       R"({"version":"1.0","os":"linux","arch":"amd64","links":{"ui":"unix:///run/corvad.sock"},"multiUser":false})"},
      {"empty system config", SystemConfig{}, "{}"},
      {"system config without overrides", SystemConfig{"info", {}, {"DNS", "WG"}},
       R"({"logLevel":"info","registeredLoggers":["DNS","WG"]})"},
      {"system config with overrides",
       SystemConfig{"warn", {{"WG", "debug"}, {"DNS", "trace"}}, {}},
       R"({"logLevel":"warn","loggerLevels":{"DNS":"trace","WG":"debug"}})"},
      {"empty update", UpdateSystemConfig{}, "{}"},
      {"update keeps an empty level and a clearing null",
       UpdateSystemConfig{"", {{"DNS", std::nullopt}, {"WG", "debug"}}},
       R"({"logLevel":"","loggerLevels":{"DNS":null,"WG":"debug"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.dump(), c.want);
  }
}

template <class T>
T RoundTrip(const T& value) {
  base::Result<T> back = base::Decode<T>(Json::parse(Json(value).dump()));
  EXPECT_TRUE(back.ok()) << back.error().Message();
  return back.ok() ? *back : T{};
}

TEST(SysShared, RoundTrips) {
  Health health{base::Time::FromUnix(1700000000, 123), "2.0", true};
  EXPECT_EQ(RoundTrip(health), health);
  SystemInfo info{"2.0", "linux", "arm64", Links{"a", "b", "c", "d"}, true};
  EXPECT_EQ(RoundTrip(info), info);
  SystemConfig config{"debug", {{"DNS", "warn"}}, {"API", "DNS"}};
  EXPECT_EQ(RoundTrip(config), config);
  UpdateSystemConfig update{"error", {{"DNS", std::nullopt}, {"WG", " info"}}};
  EXPECT_EQ(RoundTrip(update), update);
}

TEST(SysShared, UpdateTellsAbsentFromNull) {
  base::Result<UpdateSystemConfig> update = base::Decode<UpdateSystemConfig>(
      Json::parse(R"({"logLevel":null,"loggerLevels":{"DNS":null}})"));
  ASSERT_TRUE(update.ok()) << update.error().Message();
  EXPECT_FALSE(update->log_level.has_value());
  ASSERT_EQ(update->logger_levels.count("DNS"), 1u);
  EXPECT_FALSE(update->logger_levels.at("DNS").has_value());
}

TEST(SysShared, MalformedDocumentsFail) {
  const char* inputs[] = {
      R"([])",
      R"({"logLevel":3})",
      R"({"loggerLevels":["DNS"]})",
      R"({"loggerLevels":{"DNS":1}})",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(base::Decode<UpdateSystemConfig>(Json::parse(input)).ok());
  }
  EXPECT_FALSE(base::Decode<Health>(Json::parse(R"({"timestamp":"yesterday"})")).ok());
  EXPECT_FALSE(base::Decode<SystemInfo>(Json::parse(R"({"links":"none"})")).ok());
}

}  // namespace
}  // namespace cv::sysshared
