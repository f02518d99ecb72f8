#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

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
    EXPECT_EQ(Base64URLEncodedSize(c.plain.size()), c.url.size());
    auto std_back = Base64Decode(c.std);
    ASSERT_TRUE(std_back.ok()) << std_back.error().Message();
    EXPECT_EQ(std::string(std_back->begin(), std_back->end()), c.plain);
    auto url_back = Base64URLDecode(c.url);
    ASSERT_TRUE(url_back.ok()) << url_back.error().Message();
    EXPECT_EQ(std::string(url_back->begin(), url_back->end()), c.plain);
  }
}

// The text in an out of its length; cut to a shorter out, the rest of a longer one left alone.
TEST(Base64, URLEncodeToWritesInPlace) {
  using std::string_view_literals::operator""sv;
  for (std::string_view plain : {""sv, "f"sv, "fo"sv, "foo"sv, "\xfb\xff\0\x01"sv,
                                 "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f"sv}) {
    const std::string want = Base64URLEncode(AsBytes(plain));
    for (std::size_t size : {want.size(), want.size() / 2, want.size() + 3}) {
      SCOPED_TRACE(testing::Message() << want << " in " << size);
      std::string out(size, '.');
      Base64URLEncodeTo(AsBytes(plain), out);
      const std::size_t cut = std::min(size, want.size());
      EXPECT_EQ(out, want.substr(0, cut) + std::string(size - cut, '.'));
    }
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
