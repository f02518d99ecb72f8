#include "pkg/config/dotenv.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::config {
namespace {

TEST(ParseDotEnvBytesTest, Lines) {
  struct Case {
    const char* name;
    std::string bytes;
    DotEnv want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"pairs, CRLF, last line without newline", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"blanks around key and value", "  KEY  =  some value  \n", {{"KEY", "some value"}}},
      {"comment after leading blanks", "   # A=1\nB=2\n", {{"B", "2"}}},
      {"no = sets nothing", "JUSTTEXT\nB=2\n", {{"B", "2"}}},
      {"empty key skipped", " =x\n", {}},
      {"first = separates", "URL=http://h/?a=b\n", {{"URL", "http://h/?a=b"}}},
      {"empty value", "E=\n", {{"E", ""}}},
      {"double quotes stripped, inner quote kept", "Q=\"say \"hi\"\"\n", {{"Q", "say \"hi\""}}},
      {"single quotes stripped", "Q='a b'\n", {{"Q", "a b"}}},
      {"one pair only", "Q=\"\"x\"\"\n", {{"Q", "\"x\""}}},
      {"mixed quotes kept", "Q=\"x'\n", {{"Q", "\"x'"}}},
      {"one quote character stays", "Q=\"\n", {{"Q", "\""}}},
      {"two quotes give empty", "Q=''\n", {{"Q", ""}}},
      {"nothing unescaped", "Q=\"a\\nb\"\n", {{"Q", "a\\nb"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"keys are case-sensitive", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
      {"line of 64 KiB is read",
       "A=" + std::string(65534, 'x') + "\nB=2\n",
       {{"A", std::string(65534, 'x')}, {"B", "2"}}},
      {"longer line ends the parse", "A=1\nL=" + std::string(65535, 'x') + "\nB=2\n", {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDotEnvBytes(c.bytes), c.want);
  }
}

TEST(ParseBoolWordTest, ExactlyTheTwelveWords) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBoolWord(word), true) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolWord(word), false) << word;
  }
  for (const char* word : {"", "yes", "on", "tRUE", " true", "2", "-1"}) {
    EXPECT_EQ(ParseBoolWord(word), std::nullopt) << word;
  }
}

}  // namespace
}  // namespace cv::config
