#include "pkg/security/semver.h"

#include <gtest/gtest.h>

namespace cv::security {
namespace {

TEST(SelectorVersionTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;  // the sign of the comparison; nullopt: not comparable
  } cases[] = {
      {"1.4", "1.4.0", 0},
      {"v1", "1.0.0", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0-rc.1", "2.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-rc.1", "1.0.0-beta", 1},
      {"1.4-rc.1", "1.4.0", std::nullopt},
      {"1.2.3.4", "1.2.3", std::nullopt},
      {"x", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    std::optional<int> got = CompareSelectorVersions(c.a, c.b);
    if (got) got = (*got > 0) - (*got < 0);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SelectorVersionTest, Validity) {
  for (const char* valid : {"1.2.3", "v1.2.3", "0.0.0", "1.2.3-rc.1+build.5", "1.2.3-0a"}) {
    EXPECT_TRUE(IsValidSelectorVersion(valid)) << valid;
  }
  for (const char* invalid :
       {"1.2", "01.2.3", "V1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", " 1.2.3"}) {
    EXPECT_FALSE(IsValidSelectorVersion(invalid)) << invalid;
  }
}

}  // namespace
}  // namespace cv::security
