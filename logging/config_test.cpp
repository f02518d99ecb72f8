#include "logging/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "logging/logger.h"
#include "logging/test_capture.h"

namespace cv::logging {
namespace {

using ::testing::IsEmpty;
using ::testing::IsSupersetOf;
using ::testing::Not;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_.Init(); }
  void TearDown() override {
    SetLevel(kInfoLevel);
    for (const auto& [name, level] : GetLevelOverrides()) ClearLevelOverride(name);
  }

  test::LogCapture capture_;
};

TEST_F(ConfigTest, OverrideChanges) {
  struct Case {
    std::string name;
    std::function<void()> change;
    LevelMap want;
  };
  const Case cases[] = {
      {"set", [] { SetLevelOverride("DNS", kDebugLevel); }, {{"DNS", kDebugLevel}}},
      {"replace", [] { SetLevelOverride("DNS", kTraceLevel); }, {{"DNS", kTraceLevel}}},
      {"empty name ignored", [] { SetLevelOverride("", kErrorLevel); }, {{"DNS", kTraceLevel}}},
      {"add another",
       [] { SetLevelOverride("WG", kWarnLevel); },
       {{"DNS", kTraceLevel}, {"WG", kWarnLevel}}},
      {"clear missing leaves the set",
       [] { ClearLevelOverride("Relay"); },
       {{"DNS", kTraceLevel}, {"WG", kWarnLevel}}},
      {"clear", [] { ClearLevelOverride("DNS"); }, {{"WG", kWarnLevel}}},
      {"clear last", [] { ClearLevelOverride("WG"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(GetLevelOverrides(), c.want);
  }
}

TEST_F(ConfigTest, ChangesRefreshExistingLoggers) {
  const Logger dns = NewLogger("DNS");
  const Logger wg = NewInstanceLogger("WG", "peer");
  SetLevelOverride("DNS", kDebugLevel);
  EXPECT_EQ(dns.CurrLevel(), kDebugLevel);
  EXPECT_EQ(wg.CurrLevel(), kInfoLevel);

  SetLevel(kErrorLevel);
  EXPECT_EQ(GetLevel(), kErrorLevel);
  EXPECT_EQ(dns.CurrLevel(), kDebugLevel) << "the override wins over the global level";
  EXPECT_EQ(wg.CurrLevel(), kErrorLevel);
  EXPECT_EQ(NewLogger("Fresh").CurrLevel(), kErrorLevel);

  ClearLevelOverride("DNS");
  EXPECT_EQ(dns.CurrLevel(), kErrorLevel);
  dns.Warn("dropped");
  dns.Error("kept");
  EXPECT_THAT(test::LinesWithoutTime(capture_.Console()),
              ::testing::ElementsAre(::testing::EndsWith("| kept")));
}

TEST_F(ConfigTest, InitLoggerReplacesLevelsAndOverrides) {
  capture_.Init(
      {WithLevel(kWarnLevel), WithLevelOverrides({{"DNS", kDebugLevel}, {"", kTraceLevel}})});
  EXPECT_EQ(GetLevel(), kWarnLevel);
  EXPECT_EQ(GetLevelOverrides(), (LevelMap{{"DNS", kDebugLevel}}));
  capture_.Init();
  EXPECT_EQ(GetLevel(), kInfoLevel);
  EXPECT_THAT(GetLevelOverrides(), IsEmpty());
}

TEST_F(ConfigTest, AllLoggerNames) {
  RegisterLoggerNames({"Zeta", "", "API", "api"});
  NewInstanceLogger("Made", "instance");
  SetLevelOverride("Overridden", kDebugLevel);
  const std::vector<std::string> names = GetAllLoggerNames();
  EXPECT_THAT(names, IsSupersetOf({"API", "Made", "Overridden", "Zeta", "api"}));
  EXPECT_THAT(names, Not(::testing::Contains("")));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_LT(std::find(names.begin(), names.end(), "Zeta"),
            std::find(names.begin(), names.end(), "api"))
      << "sorted by byte value";
}

}  // namespace
}  // namespace cv::logging
