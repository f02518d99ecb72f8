#include "pkg/utils/basex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cv::utils {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST(BaseXEncodingTest, EncodesBigEndianNumberWithLeadingZeroSymbols) {
  struct Case {
    std::string name;
    std::string_view alphabet;
    std::vector<std::uint8_t> input;
    std::string want;
  };
  const Case cases[] = {
      {"empty input", kDigits, {}, ""},
      {"zero bytes become first symbols", kDigits, {0, 0, 1}, "001"},
      {"two bytes are one number", kDigits, {1, 0}, "256"},
      {"only zero bytes", kDigits, {0, 0, 0}, "000"},
      {"binary alphabet", "01", {0, 5}, "0101"},
      {"base58 one byte", kBase58, FromHex("61"), "2g"},
      {"base58 three bytes", kBase58, FromHex("626262"), "a3gV"},
      {"base58 four bytes", kBase58, FromHex("572e4794"), "3EFU7m"},
      {"base58 ten zero bytes", kBase58, FromHex("00000000000000000000"), "1111111111"},
      {"base58 address", kBase58, FromHex("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<BaseXEncoding> encoding = NewBaseXEncoding(c.alphabet);
    ASSERT_TRUE(encoding.ok()) << encoding.error().Message();
    EXPECT_EQ(encoding->EncodeToString(c.input), c.want);
  }
}

TEST(BaseXEncodingTest, FullByteAlphabetEncodesBytesAsThemselves) {
  std::string alphabet;
  for (int i = 0; i < 256; ++i) alphabet.push_back(static_cast<char>(i));
  const BaseXEncoding encoding = MustNewBaseXEncoding(alphabet);
  const std::vector<std::uint8_t> input = {0, 0, 255, 1, 0, 128};
  EXPECT_EQ(encoding.EncodeToString(input), std::string(input.begin(), input.end()));
}

TEST(BaseXEncodingTest, RejectsBadAlphabets) {
  struct Case {
    std::string name;
    std::string alphabet;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "base-x alphabet must contain at least 2 characters"},
      {"one symbol", "a", "base-x alphabet must contain at least 2 characters"},
      {"repeated letter", "abca", "base-x alphabet contains duplicate character 'a'"},
      {"repeated control byte", "a\nb\n", "base-x alphabet contains duplicate character '\\n'"},
      {"repeated at once", "xx", "base-x alphabet contains duplicate character 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<BaseXEncoding> encoding = NewBaseXEncoding(c.alphabet);
    ASSERT_FALSE(encoding.ok());
    EXPECT_EQ(encoding.error().Message(), c.want);
    EXPECT_THROW(MustNewBaseXEncoding(c.alphabet), std::logic_error);
  }
}

}  // namespace
}  // namespace cv::utils
