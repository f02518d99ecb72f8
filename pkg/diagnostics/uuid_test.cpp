#include "pkg/diagnostics/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace cv::diagnostics {
namespace {

TEST(NewUUIDv4Test, VersionVariantAndForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    base::Result<std::string> id = NewUUIDv4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace cv::diagnostics
