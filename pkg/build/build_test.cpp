#include "pkg/build/build.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::build {
namespace {

TEST(InfoFromStampTest, CopiesTextsAndReadsTheDate) {
  const Stamp stamp{.version = "1.2.3",
                    .commit = "0123abcd",
                    .tag = "v1.2.3",
                    .branch = "main",
                    .date = "2024-03-05T10:20:30+02:00",
                    .email = "builder@example.com"};
  const Info info = InfoFromStamp(stamp);
  EXPECT_EQ(info.Version, "1.2.3");
  EXPECT_EQ(info.Commit, "0123abcd");
  EXPECT_EQ(info.Tag, "v1.2.3");
  EXPECT_EQ(info.Branch, "main");
  EXPECT_EQ(info.Email, "builder@example.com");
  EXPECT_EQ(base::FormatRFC3339(info.Date.UTC()), "2024-03-05T08:20:30Z");
}

TEST(InfoFromStampTest, DateThatIsNotRFC3339IsTheCurrentTime) {
  for (const std::string date : {"", "yesterday", "2024-03-05 10:20:30", "2024-03-05"}) {
    SCOPED_TRACE(date);
    const base::Time before = base::Time::Now();
    const Info info = InfoFromStamp(Stamp{.date = date});
    const base::Time after = base::Time::Now();
    EXPECT_GE(info.Date, before);
    EXPECT_LE(info.Date, after);
  }
}

TEST(GetInfoTest, CarriesThisBuildsStamp) {
  const Stamp stamp = BuildStamp();
  const Info info = GetInfo();
  EXPECT_FALSE(info.Version.empty());
  EXPECT_EQ(info.Version, stamp.version);
  EXPECT_EQ(info.Commit, stamp.commit);
  EXPECT_EQ(info.Branch, stamp.branch);
  // The build writes a valid date, so it is read, not replaced by the current time.
  base::Result<base::Time> stamped = base::ParseRFC3339(stamp.date);
  ASSERT_TRUE(stamped.ok()) << stamp.date;
  EXPECT_EQ(info.Date, *stamped);
}

}  // namespace
}  // namespace cv::build
