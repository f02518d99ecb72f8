#include "pkg/msg/yaml_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::msg {
namespace {

// The depth each layout counts: allowed at that depth, refused one below.
TEST(FindExcessNestingTest, CountsCollections) {
  struct Case {
    std::string name;
    std::string yaml;
    int want;
  };
  const Case cases[] = {
      {"scalars only", "a\n", 0},
      {"a mapping", "a: 1\nb: 2\n", 1},
      {"nested mappings", "a:\n  b:\n    c: x\n", 3},
      {"back out and in again", "a:\n  b: 1\nc:\n  d: 2\n", 2},
      {"a sequence in a mapping at its column", "a:\n- b\n- c\n", 2},
      {"compact sequences", "- - - x\n", 3},
      {"a mapping in a sequence item", "- a: 1\n  b:\n    - x\n", 3},
      {"flow in a mapping", "a: [1, {b: [2]}]\n", 4},
      {"flow over lines", "a: [\n  [1,\n   [2]]]\nb: 1\n", 4},
      {"JSON-like flow", R"({"a":[1,{"b":"]]]"}]})", 3},
      {"quoted brackets", "a: '[[ '' [['\nb: \"[[ \\\" [[\"\n", 1},
      {"a quoted scalar over lines", "a: \"[[\n  ]] [[\"\nb: 1\n", 1},
      {"brackets in a plain scalar", "a: b [[ c\n", 1},
      {"comments", "a: 1 # [[[\n# [[[\n", 1},
      {"a tab before a comment closes nothing", "a:\n  b:\n\t# x\n    c: 1\n", 3},
      {"block scalar text", "a: |\n  - - - x\n  [[[\n  'q\nb: 1\n", 1},
      {"after a document start", "--- [[1]]\n", 2},
      {"anchors and tags", "a: &x !!seq [[1]]\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindExcessNesting(c.yaml, c.want), std::nullopt);
    if (c.want > 0) {
      EXPECT_NE(FindExcessNesting(c.yaml, c.want - 1), std::nullopt);
    }
  }
}

TEST(FindExcessNestingTest, MarksTheFirstPlacePastTheLimit) {
  const std::optional<YAML::Mark> mark = FindExcessNesting("a:\n  b:\n    c: [x]\n", 3);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->line, 2);
  EXPECT_EQ(mark->column, 7);
}

}  // namespace
}  // namespace cv::msg
