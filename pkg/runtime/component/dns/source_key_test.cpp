#include "pkg/runtime/component/dns/source_key.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::component::dns {
namespace {

TEST(SourceKeyTest, NormalizedGivesAnyWithoutIDForAnEmptyType) {
  struct Case {
    const char* name;
    SourceKey key;
    SourceKey want;
  };
  const Case cases[] = {
      {"empty", {"", ""}, {"any", ""}},
      {"empty type with id", {"", "x"}, {"any", ""}},
      {"any with id", {"any", "x"}, {"any", ""}},
      {"node", {"node", "node-a"}, {"node", "node-a"}},
      {"net without id", {"net", ""}, {"net", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceKey copy = c.key;
    EXPECT_EQ(copy.Normalized(), c.want);
    EXPECT_EQ(copy, c.key);  // a key that stays is left as it was
    EXPECT_EQ(SourceKey(c.key).Normalized(), c.want);
  }
}

TEST(SourceKeyTest, HashTellsTypeAndIDApart) {
  const SourceKeyHash hash;
  EXPECT_EQ(hash({"node", "a"}), hash({std::string("no") + "de", "a"}));
  EXPECT_NE(hash({"node", "a"}), hash({"net", "a"}));
  EXPECT_NE(hash({"node", "a"}), hash({"node", "b"}));
  EXPECT_NE(hash({"node", "ab"}), hash({"nodea", "b"}));
}

}  // namespace
}  // namespace cv::component::dns
