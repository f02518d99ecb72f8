#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello, world", R"("hello, world")"},
      {"named escapes", "\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"single quote kept", "it's", R"("it's")"},
      {"nul and other controls", std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"delete", "\x7f", R"("\x7f")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"printable Unicode kept", "héllo ☺ 日本", "\"héllo ☺ 日本\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"non-BMP printable kept", "\U0001F600", "\"\U0001F600\""},
      {"replacement character itself kept", "\uFFFD", "\"\uFFFD\""},
      {"Unicode spaces escaped", "!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"format characters escaped", "a\u200bb\ufeff", R"("a\u200bb\ufeff")"},
      {"private use escaped", "\ue000", R"("\ue000")"},
      {"unassigned escaped", "\u0378", R"("\u0378")"},
      {"non-BMP format character", "\U000E0001", R"("\U000e0001")"},
      {"largest code point", "\U0010FFFF", R"("\U0010ffff")"},
      {"invalid byte",
       "abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"lone continuation bytes", "\x80\xbf", R"("\x80\xbf")"},
      {"overlong NUL", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong slash", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"truncated sequence then ASCII", "\xe2\x98x", R"("\xe2\x98x")"},
      {"truncated at the end", "ok\xf0\x9f\x98", R"("ok\xf0\x9f\x98")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }
}

TEST(QuoteByteTest, QuotesTheByteAsACodePoint) {
  struct Case {
    int input;
    std::string want;
  };
  const Case cases[] = {
      {'a', "'a'"},        {'\n', R"('\n')"},     {'\0', R"('\x00')"},   {'\'', R"('\'')"},
      {'"', R"('"')"},     {'\\', R"('\\')"},     {0x07, R"('\a')"},     {0x1b, R"('\x1b')"},
      {0x7f, R"('\x7f')"}, {0x80, R"('\u0080')"}, {0xa0, R"('\u00a0')"}, {0xad, R"('\u00ad')"},
      {0xe9, "'é'"},       {0xff, "'ÿ'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(QuoteByte(static_cast<std::uint8_t>(c.input)), c.want);
  }
}

TEST(ToLowerTest, MapsLettersSimply) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII", "Hello WORLD 42!", "hello world 42!"},
      {"Latin-1", "ÀÉÎÕÜ àé", "àéîõü àé"},
      {"alternating block", "ĀāĂă", "āāăă"},
      {"Greek without final form", "ΣΑΣ", "σασ"},
      {"dotted capital I maps to plain i", "İ", "i"},
      {"title-case digraph", "Ǆǅǆ", "ǆǆǆ"},
      {"capital sharp s", "ẞ", "ß"},
      {"Kelvin sign", "\u212a", "k"},
      {"fullwidth", "ＡＢＣ", "ａｂｃ"},
      {"four-byte letters", "\U00010400", "\U00010428"},
      {"no case", "日本 ☺", "日本 ☺"},
      {"invalid bytes kept",
       "A\xff"
       "B\xc0",
       "a\xff"
       "b\xc0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.input), c.want);
  }
}

TEST(TrimSpaceTest, TrimsASCIIAndUnicodeSpace) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\n\v\f\r ", ""},
      {"ASCII around", " \t a b \r\n", "a b"},
      {"nothing to trim", "n-0", "n-0"},
      {"ASCII and Unicode space mixed", " \u00a0\tx\u3000 \n\u2028", "x"},
      {"control bytes that are not space", "\x01\x1fx\x7f\x08", "\x01\x1fx\x7f\x08"},
      {"Unicode around", "\u3000\u00a0x y\u2028\u0085", "x y"},
      {"inner space kept", "a \u2003 b", "a \u2003 b"},
      {"zero width space is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid bytes are not space", "\xff x \xa0", "\xff x \xa0"},
      {"truncated space sequence", "x\xe3\x80", "x\xe3\x80"},
      {"space after a multi-byte letter", "é\u3000", "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

TEST(HexLowerTest, TwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0x7f, 0xab, 0xff};
  EXPECT_EQ(HexLower(bytes), "000a7fabff");
  EXPECT_EQ(HexLower({}), "");
  char out[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(WriteHexLower(out, std::span(bytes).first(1)), out + 2);
  EXPECT_EQ(std::string_view(out, 4), "00--");
}

TEST(HTMLEscapeTest, EscapesTheFiveSpecialCharactersOnly) {
  EXPECT_EQ(HTMLEscape(R"(<a href='x'>"b" & c</a>)"),
            "&lt;a href=&#39;x&#39;&gt;&#34;b&#34; &amp; c&lt;/a&gt;");
  EXPECT_EQ(HTMLEscape("plain é \x01"), "plain é \x01");
  EXPECT_EQ(HTMLEscape(""), "");
}

}  // namespace
}  // namespace cv::base
