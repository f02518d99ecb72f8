#include "logging/level.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv::logging {
namespace {

TEST(LevelTest, NamesOfEveryValue) {
  struct Case {
    Level level;
    std::string name;
    std::string capital;
  };
  const Case cases[] = {
      {kSillyLevel, "silly", "SILLY"},       {kTraceLevel, "trace", "TRACE"},
      {kDebugLevel, "debug", "DEBUG"},       {kInfoLevel, "info", "INFO"},
      {kWarnLevel, "warn", "WARN"},          {kErrorLevel, "error", "ERROR"},
      {kDPanicLevel, "dpanic", "DPANIC"},    {kPanicLevel, "panic", "PANIC"},
      {kFatalLevel, "fatal", "FATAL"},       {Level(7), "Level(7)", "LEVEL(7)"},
      {Level(-4), "Level(-4)", "LEVEL(-4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.level.String(), c.name);
    EXPECT_EQ(c.level.MarshalText(), c.name);
    EXPECT_EQ(c.level.CapitalString(), c.capital);
    EXPECT_EQ(fmt::format("{}", c.level), c.name);
  }
  EXPECT_EQ(Level(), kInfoLevel);
}

TEST(LevelTest, Parse) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Level> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"empty is info", "", kInfoLevel},          {"lower case", "debug", kDebugLevel},
      {"upper case", "DPANIC", kDPanicLevel},     {"mixed case", "Warn", kWarnLevel},
      {"mixed case silly", "sIlLy", kSillyLevel}, {"blanks are not trimmed", " info", std::nullopt},
      {"no level name", "verbose", std::nullopt}, {"number", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Level> parsed = ParseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      EXPECT_EQ(*parsed, *c.want);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().Message(), fmt::format("unrecognized level: \"{}\"", c.text));
    }
  }
}

TEST(LevelTest, SetKeepsTheLevelOnError) {
  Level level = kWarnLevel;
  EXPECT_TRUE(level.Set("TRACE").ok());
  EXPECT_EQ(level, kTraceLevel);
  EXPECT_EQ(level.Set("loud").Message(), "unrecognized level: \"loud\"");
  EXPECT_EQ(level, kTraceLevel);
}

TEST(LevelTest, EnabledIsAtLeast) {
  EXPECT_TRUE(kInfoLevel.Enabled(kInfoLevel));
  EXPECT_TRUE(kInfoLevel.Enabled(kErrorLevel));
  EXPECT_FALSE(kInfoLevel.Enabled(kDebugLevel));
  EXPECT_TRUE(kSillyLevel.Enabled(kTraceLevel));
}

TEST(LevelTest, JsonTextForm) {
  nlohmann::ordered_json json = kDPanicLevel;
  EXPECT_EQ(json.dump(), "\"dpanic\"");
  EXPECT_EQ(nlohmann::ordered_json("Error").get<Level>(), kErrorLevel);
  EXPECT_THROW(nlohmann::ordered_json("loud").get<Level>(), nlohmann::ordered_json::exception);
  EXPECT_THROW(nlohmann::ordered_json(2).get<Level>(), nlohmann::ordered_json::exception);
}

}  // namespace
}  // namespace cv::logging
