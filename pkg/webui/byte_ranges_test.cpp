#include "pkg/webui/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::webui {
namespace {

TEST(ByteRangesTest, ParsesAgainstTheContentSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 10, {}, ""},
      {"bytes=0-9", 100, {{0, 10}}, ""},
      {"bytes=5-", 10, {{5, 5}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-30", 10, {{0, 10}}, ""},
      {"bytes=8-20", 10, {{8, 2}}, ""},
      {"bytes= 0-1 , 4-5,", 10, {{0, 2}, {4, 2}}, ""},
      {"bytes=20-30,0-0", 10, {{0, 1}}, ""},  // the range past the end is dropped
      {"bytes=10-", 10, {}, "invalid range: failed to overlap"},
      {"bytes=-0", 10, {}, "invalid range: failed to overlap"},
      {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-4", 10, {}, "invalid range"},
      {"bytes=a-4", 10, {}, "invalid range"},
      {"bytes=-", 10, {}, "invalid range"},
      {"bytes=1", 10, {}, "invalid range"},
      {"bytes=+1-2", 10, {}, "invalid range"},
      {"items=0-1", 10, {}, "invalid range"},
      {"bytes=0-99999999999999999999999", 10, {}, "invalid range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    base::Result<std::vector<ByteRange>> got = ParseByteRanges(c.header, c.size);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const ByteRange& r : *got) pairs.emplace_back(r.start, r.length);
    EXPECT_EQ(pairs, c.ranges);
  }
  EXPECT_EQ((ByteRange{7, 3}).ContentRange(10), "bytes 7-9/10");
}

}  // namespace
}  // namespace cv::webui
