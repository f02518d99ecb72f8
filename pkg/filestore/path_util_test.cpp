#include "pkg/filestore/path_util.h"

#include <gtest/gtest.h>

namespace cv::filestore {
namespace {

TEST(PathUtilTest, CleanPath) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"//a//b", "/a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a/..", ".."},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {".Corvanet", ".Corvanet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.want);
  }
}

TEST(PathUtilTest, JoinParentAndBase) {
  EXPECT_EQ(JoinPath({"/tmp", "", "Corvanet", "state"}), "/tmp/Corvanet/state");
  EXPECT_EQ(JoinPath({".", ".Corvanet", ""}), ".Corvanet");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(ParentDir("/a/b/reg.json"), "/a/b");
  EXPECT_EQ(ParentDir("reg.json"), ".");
  EXPECT_EQ(ParentDir("/reg.json"), "/");
  EXPECT_EQ(BaseName("/a/b/reg.json/"), "reg.json");
  EXPECT_EQ(BaseName("reg.json"), "reg.json");
}

}  // namespace
}  // namespace cv::filestore
