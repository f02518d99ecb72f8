#include "desktop/entry.h"

#include <gtest/gtest.h>

namespace cv::desktop {
namespace {

TEST(Entry, ReadsTheHideFlagByGoFlagRules) {
  struct Case {
    std::vector<std::string> args;
    bool hide;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, {}},
      {{"--hide"}, true, {}},
      {{"-hide"}, true, {}},
      {{"-hide=false"}, false, {}},
      {{"--hide=1", "file.txt"}, true, {"file.txt"}},
      {{"file.txt", "-hide"}, false, {"file.txt", "-hide"}},
      {{"-hide", "--", "-x"}, true, {"-x"}},
      {{"-", "-hide"}, false, {"-", "-hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagsOutcome got = ParseFlags("corvanet-desktop", c.args);
    ASSERT_TRUE(got.flags.has_value()) << got.message;
    EXPECT_EQ(got.flags->hide, c.hide);
    EXPECT_EQ(got.flags->rest, c.rest);
  }
  FlagsOutcome unknown = ParseFlags("corvanet-desktop", {"-x"});
  EXPECT_FALSE(unknown.flags);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.message,
            "flag provided but not defined: -x\nUsage of corvanet-desktop:\n  -hide\n    \tStart "
            "the window hidden\n");
  FlagsOutcome bad = ParseFlags("corvanet-desktop", {"-hide=maybe"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(ParseFlags("corvanet-desktop", {"-h"}).exit_code, 0);
}

TEST(Entry, WindowHeightFollowsTheScreen) {
  struct Case {
    int screen, want;
  } cases[] = {{720, 612}, {768, 652}, {1080, 918}, {1440, 1000}, {200, 200}, {0, 960}};
  for (const Case& c : cases) EXPECT_EQ(CalculateWindowHeight(c.screen), c.want) << c.screen;
}

}  // namespace
}  // namespace cv::desktop
