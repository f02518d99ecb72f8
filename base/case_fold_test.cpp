#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"

namespace cv::base {
namespace {

std::string Utf8(char32_t r) {
  std::string out;
  AppendUTF8(out, r);
  return out;
}

// Every simple folding (status C and S) of the Unicode table: both forms compare equal, in
// either order and inside a longer text; the full foldings (status F) are not simple ones.
TEST(EqualFoldTest, AgreesWithTheCaseFoldingTable) {
  std::ifstream table("/usr/share/unicode/CaseFolding.txt");
  ASSERT_TRUE(table.is_open()) << "unicode-data is not installed (scripts/setup.sh)";
  int checked = 0;
  std::string line;
  while (std::getline(table, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string code;
    std::string status;
    std::string mapping;
    if (!std::getline(fields, code, ';') || !std::getline(fields, status, ';') ||
        !std::getline(fields, mapping, ';')) {
      continue;
    }
    status = std::string(TrimSpace(status));
    const std::string from = Utf8(static_cast<char32_t>(std::stoul(code, nullptr, 16)));
    if (status == "C" || status == "S") {
      const std::string to = Utf8(static_cast<char32_t>(std::stoul(mapping, nullptr, 16)));
      EXPECT_TRUE(EqualFold(from, to)) << code;
      EXPECT_TRUE(EqualFold("x" + to + "y", "X" + from + "Y")) << code;
      ++checked;
    } else if (status == "F") {
      std::string to;
      std::istringstream codes(mapping);
      for (std::string part; codes >> part;)
        to += Utf8(static_cast<char32_t>(std::stoul(part, nullptr, 16)));
      EXPECT_FALSE(EqualFold(from, to)) << code;
    }
  }
  EXPECT_GT(checked, 1400);
}

TEST(EqualFoldTest, Cases) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Corva", "cORVA", true},
      {"corva", "corv", false},
      {"corv", "corva", false},
      {"σ", "ς", true},              // final sigma folds to sigma
      {"\u212A", "k", true},         // Kelvin sign
      {"ǅ", "Ǆ", true},              // title case
      {"Straße", "STRASSE", false},  // ß folds to ss only fully
      {"a\xff", "A\xff", true},      // invalid bytes compare as U+FFFD
      {"a\xff", "A\uFFFD", true},
      {"a", "b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace cv::base
