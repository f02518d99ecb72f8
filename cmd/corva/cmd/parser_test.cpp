#include "cmd/corva/cmd/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/corva/cmd/root.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

class ParserTest : public testing::Test {
 protected:
  base::Result<ParsedLine> Parse(std::vector<std::string> words) {
    return ParseCommandLine(root_, words, "1.2.3");
  }
  static std::string PathOf(const ParsedLine& line) {
    std::string text;
    for (const Command* c : line.path) text += (text.empty() ? "" : " ") + c->Name();
    return text;
  }

  const Command root_ = RootCommand();
};

TEST_F(ParserTest, SelectsCommandsByNameAndAliasAndKeepsLaterWordsAsArguments) {
  const struct {
    std::vector<std::string> words;
    const char* path;
    std::vector<std::string> args;
  } cases[] = {
      {{"rename", "list", "show"}, "corva rename", {"list", "show"}},
      {{"ver"}, "corva version", {}},
      {{"show", "--", "--watch"}, "corva show", {"--watch"}},
      {{"events", "--catalog"}, "corva events", {}},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.words);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_FALSE(parsed->print_only);
    EXPECT_EQ(PathOf(*parsed), c.path);
    EXPECT_EQ(parsed->args, c.args);
  }
}

TEST_F(ParserTest, PersistentFlagsWorkBeforeAndAfterTheCommand) {
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"--socket", "unix:///x", "show", "--watch"},
                                             {"show", "--socket=unix:///x", "--watch"},
                                             {"show", "--watch", "--socket", "unix:///x"}}) {
    auto parsed = Parse(words);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->flags.at("socket").value, "unix:///x");
    EXPECT_EQ(parsed->flags.at("socket").count, 1u);
    EXPECT_EQ(parsed->flags.at("watch").count, 1u);
    EXPECT_EQ(parsed->flags.at("config-dir").count, 0u);
  }
}

TEST_F(ParserTest, HelpAndBareGroupsPrintWithoutRunning) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"dns"}, {"show", "--help"}, {"help", "show"}, {"completion"}}) {
    auto parsed = Parse(words);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_TRUE(parsed->print_only);
    EXPECT_THAT(parsed->text, testing::HasSubstr("Usage:"));
  }
  EXPECT_THAT(Parse({"help", "show"})->text, testing::HasSubstr("Show complete corva status"));
  EXPECT_EQ(Parse({"--version"})->text, "corva version 1.2.3\n");
}

TEST_F(ParserTest, Errors) {
  const struct {
    std::vector<std::string> words;
    const char* message;
    bool usage;
  } cases[] = {
      {{"dns", "bogus"},
       "unknown command \"bogus\" for \"corva dns\"\nRun 'corva dns --help' for usage.",
       false},
      {{"status"},
       "unknown command \"status\" for \"corva\"\nRun 'corva --help' for usage.",
       false},
      {{"show", "--bogus"}, "The following argument was not expected: --bogus", true},
      {{"list", "--socket"}, "--socket: 1 required TEXT missing", true},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.words);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), c.message);
    EXPECT_EQ(IsUsageError(parsed.error()), c.usage) << c.message;
  }
}

TEST(ArgRulesTest, Messages) {
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a", "b"};
  EXPECT_EQ(CheckArgs(ExactArgs(1), none).Message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(CheckArgs(MaximumNArgs(1), two).Message(), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(CheckArgs(MinimumNArgs(1), none).Message(),
            "requires at least 1 arg(s), only received 0");
  EXPECT_EQ(CheckArgs(RangeArgs(1, 2), none).Message(),
            "accepts between 1 and 2 arg(s), received 0");
  EXPECT_FALSE(CheckArgs(RangeArgs(1, 2), two));
  EXPECT_FALSE(CheckArgs(ArbitraryArgs(), two));
}

TEST(SkipClientTest, OnlyHelpCompletionVersionAndBareLog) {
  const Command root = RootCommand();
  const auto path = [&](std::vector<std::string> names) {
    std::vector<const Command*> p{&root};
    for (const std::string& n : names) p.push_back(p.back()->Child(n));
    return p;
  };
  EXPECT_TRUE(CommandSkipsAPIClient(path({"version"})));
  EXPECT_TRUE(CommandSkipsAPIClient(path({"completion", "bash"})));
  EXPECT_TRUE(CommandSkipsAPIClient(path({"help"})));
  EXPECT_FALSE(CommandSkipsAPIClient(path({"list"})));
  EXPECT_FALSE(CommandSkipsAPIClient(path({"show"})));
}

}  // namespace
}  // namespace cv::corva
