#include "base/base64.h"

#include <gtest/gtest.h>

namespace cv::base {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.url);
    auto std_back = Base64Decode(c.std);
    ASSERT_TRUE(std_back.ok()) << std_back.error().Message();
    EXPECT_EQ(std::string(std_back->begin(), std_back->end()), c.plain);
    auto url_back = Base64URLDecode(c.url);
    ASSERT_TRUE(url_back.ok()) << url_back.error().Message();
    EXPECT_EQ(std::string(url_back->begin(), url_back->end()), c.plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "-_8=", "Zm 9v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).ok());
  }
  for (std::string_view bad : {"Z", "Zg==", "+/8", "Zh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad).ok());
  }
}

}  // namespace
}  // namespace cv::base
