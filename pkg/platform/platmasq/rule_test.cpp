#include "pkg/platform/platmasq/rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cv::platmasq {
namespace {

base::Prefix P(const char* text) { return base::MustParsePrefix(text); }

Rule R(const char* source, const char* destination, std::string_view side) {
  return {source[0] == '\0' ? base::Prefix() : P(source), P(destination), std::string(side)};
}

std::vector<std::string> Texts(const std::vector<Rule>& rules) {
  std::vector<std::string> texts;
  for (const Rule& rule : rules) texts.push_back(rule.String());
  return texts;
}

TEST(RuleTest, TextForm) {
  EXPECT_EQ(R("10.1.0.0/16", "192.168.0.0/24", kNATSideSource).String(),
            "10.1.0.0/16 -> 192.168.0.0/24 (source-side)");
  EXPECT_EQ(R("", "192.168.0.0/24", kNATSideDestination).String(),
            "<tunnel> -> 192.168.0.0/24 (destination-side)");
  AppliedRuleSnapshot applied{R("", "fd00::/8", kNATSideDestination), "corva0"};
  EXPECT_EQ(applied.String(), "<tunnel> -> fd00::/8 (destination-side)");
}

TEST(NormalizeRulesTest, MasksDeduplicatesAndOrders) {
  const std::vector<Rule> input = {
      R("10.1.2.3/16", "192.168.0.0/24", kNATSideSource),
      R("", "192.168.9.0/24", kNATSideDestination),
      R("10.1.0.0/16", "192.168.0.0/24", kNATSideSource),
      R("fd00::/8", "192.168.0.0/24", kNATSideSource),
      R("10.0.0.0/8", "192.168.0.7/24", kNATSideSource),
      R("10.0.0.0/8", "172.16.0.0/12", kNATSideSource),
      R("10.1.0.0/16", "192.168.9.0/24", kNATSideDestination),
      R("10.0.0.0/16", "192.168.0.0/24", kNATSideSource),
  };
  const std::vector<std::string> want = {
      "10.0.0.0/8 -> 172.16.0.0/12 (source-side)",
      "10.0.0.0/8 -> 192.168.0.0/24 (source-side)",
      "10.0.0.0/16 -> 192.168.0.0/24 (source-side)",
      "10.1.0.0/16 -> 192.168.0.0/24 (source-side)",
      "fd00::/8 -> 192.168.0.0/24 (source-side)",
      "<tunnel> -> 192.168.9.0/24 (destination-side)",
      "10.1.0.0/16 -> 192.168.9.0/24 (destination-side)",
  };
  std::vector<Rule> shuffled = input;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    base::Result<std::vector<Rule>> normalized = NormalizeRules(shuffled);
    ASSERT_TRUE(normalized.ok()) << normalized.error().Message();
    EXPECT_EQ(Texts(*normalized), want);
    std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
    std::reverse(shuffled.begin(), shuffled.end());
  }
  EXPECT_TRUE(NormalizeRules({})->empty());
}

TEST(NormalizeRulesTest, RefusesIncompleteRules) {
  struct Case {
    std::string name;
    Rule rule;
    std::string want;
  };
  const Case cases[] = {
      {"no destination",
       {P("10.0.0.0/8"), {}, std::string(kNATSideSource)},
       "invalid masquerading rule destination: invalid Prefix"},
      {"source side without source", R("", "192.168.0.0/24", kNATSideSource),
       "invalid masquerading rule source for source-side NAT: invalid Prefix"},
      {"capitalised side", R("10.0.0.0/8", "192.168.0.0/24", "Source"),
       "invalid masquerading NAT side: Source"},
      {"empty side", R("10.0.0.0/8", "192.168.0.0/24", ""), "invalid masquerading NAT side: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<Rule>> normalized =
        NormalizeRules({R("10.0.0.0/8", "192.168.0.0/24", kNATSideSource), c.rule});
    ASSERT_FALSE(normalized.ok());
    EXPECT_EQ(normalized.error().Message(), c.want);
  }
}

TEST(CompareRulesTest, IsAThreeWayOrder) {
  EXPECT_EQ(CompareNATSides("source", "destination"), -1);
  EXPECT_EQ(CompareNATSides("destination", "other"), -1);
  EXPECT_EQ(CompareNATSides("other", "source"), 1);
  EXPECT_EQ(CompareNATSides("x", "y"), 0);
  const Rule a = R("10.0.0.0/8", "192.168.0.0/24", kNATSideSource);
  const Rule b = R("10.0.0.0/16", "192.168.0.0/24", kNATSideSource);
  EXPECT_EQ(CompareRules(a, b), -1);
  EXPECT_EQ(CompareRules(b, a), 1);
  EXPECT_EQ(CompareRules(a, a), 0);
  // Unset sources first, IPv4 before IPv6.
  EXPECT_EQ(CompareRules(R("", "10.0.0.0/8", kNATSideDestination),
                         R("0.0.0.0/0", "10.0.0.0/8", kNATSideDestination)),
            -1);
  EXPECT_EQ(CompareRules(R("fd00::/8", "10.0.0.0/8", kNATSideDestination),
                         R("192.168.0.0/16", "10.0.0.0/8", kNATSideDestination)),
            1);
}

}  // namespace
}  // namespace cv::platmasq
