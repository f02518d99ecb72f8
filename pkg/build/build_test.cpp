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
  EXPECT_EQ(info.version, "1.2.3");
  EXPECT_EQ(info.commit, "0123abcd");
  EXPECT_EQ(info.tag, "v1.2.3");
  EXPECT_EQ(info.branch, "main");
  EXPECT_EQ(info.email, "builder@example.com");
  EXPECT_EQ(base::FormatRFC3339(info.date.UTC()), "2024-03-05T08:20:30Z");
}

TEST(InfoFromStampTest, DateThatIsNotRFC3339IsTheCurrentTime) {
  for (const std::string date : {"", "yesterday", "2024-03-05 10:20:30", "2024-03-05"}) {
    SCOPED_TRACE(date);
    const base::Time before = base::Time::Now();
    const Info info = InfoFromStamp(Stamp{.date = date});
    const base::Time after = base::Time::Now();
    EXPECT_GE(info.date, before);
    EXPECT_LE(info.date, after);
  }
}

TEST(GetInfoTest, CarriesThisBuildsStamp) {
  const Stamp stamp = BuildStamp();
  const Info info = GetInfo();
  EXPECT_FALSE(info.version.empty());
  EXPECT_EQ(info.version, stamp.version);
  EXPECT_EQ(info.commit, stamp.commit);
  EXPECT_EQ(info.branch, stamp.branch);
  // The build writes a valid date, so it is read, not replaced by the current time.
  base::Result<base::Time> stamped = base::ParseRFC3339(stamp.date);
  ASSERT_TRUE(stamped.ok()) << stamp.date;
  EXPECT_EQ(info.date, *stamped);
}

}  // namespace
}  // namespace cv::build
