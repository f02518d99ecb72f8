#include "pkg/utils/random.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::utils {
namespace {

TEST(RandomOpaqueTest, UnpaddedBase64URLOfRequestedLength) {
  struct Case {
    std::size_t bytes;
    std::size_t want_length;
  };
  const Case cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {16, 22}, {32, 43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string token = RandomOpaque(c.bytes);
    EXPECT_EQ(token.size(), c.want_length);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << token;
  }
}

TEST(RandomOpaqueTest, TokensDiffer) { EXPECT_NE(RandomOpaque(32), RandomOpaque(32)); }

}  // namespace
}  // namespace cv::utils
