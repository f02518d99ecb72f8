#include "cmd/corva/cmd/sanitize.h"

#include <gtest/gtest.h>

namespace cv::corva {
namespace {

TEST(SanitizeTest, Rows) {
  const struct {
    std::string in;
    std::string text;
    std::string completion;
  } rows[] = {
      {"plain name", "plain name", "plain name"},
      {"a\tb\nc", "a\tb\nc", "a b c"},
      {"\x1b]0;owned\x07title", "]0;ownedtitle", "]0;ownedtitle"},  // OSC: title
      {"\x1b[2J\x1b[Hx", "[2J[Hx", "[2J[Hx"},                       // CSI: clear screen
      {"\x1b]52;c;Zm9v\x1b\\", "]52;c;Zm9v\\", "]52;c;Zm9v\\"},     // OSC 52: clipboard
      {"a\r\x7f\x01z", "az", "az"},
      {"x\xc2\x9b"
       "31my",
       "x31my", "x31my"},  // C1 CSI as a character
      {"x\x9b"
       "31my",
       "x\uFFFD31my", "x\uFFFD31my"},  // the raw byte is invalid UTF-8
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad", "café € 😀 中", "café € 😀 中"},
      {"\xc3", "\uFFFD", "\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},                  // overlong '/'
      {"\uFFFD", "\uFFFD", "\uFFFD"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SanitizeText(row.in), row.text) << testing::PrintToString(row.in);
    EXPECT_EQ(SanitizeCompletionText(row.in), row.completion) << testing::PrintToString(row.in);
  }
}

}  // namespace
}  // namespace cv::corva
