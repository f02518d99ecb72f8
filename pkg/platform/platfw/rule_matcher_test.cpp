#include "pkg/platform/platfw/rule_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using platct::testing::Echo;
using platct::testing::TCP;
using platct::testing::UDP;

using testing::AnyPort;
using testing::FromPort;
using testing::ToPort;

Rule R(std::string_view src, std::string_view dst, std::optional<ServiceMatch> service = {},
       bool deny = false) {
  return testing::MakeRule(src, dst, service, deny);
}

TEST(ValidRuleTest, Table) {
  struct Case {
    std::string name;
    Rule rule;
    bool want;
  };
  Rule mixed = R("10.0.0.0/8", "::/0");
  Rule v6_as_v4 = R("::/0", "::/0");
  v6_as_v4.family = platpacket::kFamilyIPv4;
  Rule no_family = R("10.0.0.0/8", "10.0.0.0/8");
  no_family.family = {};
  Rule src_port_zero = R("10.0.0.0/8", "10.0.0.0/8",
                         ServiceMatch{.protocol = platpacket::kProtocolUDP, .has_src_port = true});
  const Case cases[] = {
      {"plain", R("10.0.0.0/8", "0.0.0.0/0"), true},
      {"destination of the other family", mixed, false},
      {"family text differs from the prefixes", v6_as_v4, false},
      {"no family", no_family, false},
      {"icmp with a port", R("10.0.0.0/8", "0.0.0.0/0", ToPort(1, 8)), false},
      {"icmp without ports", R("10.0.0.0/8", "0.0.0.0/0", AnyPort(1)), true},
      {"port 0", R("10.0.0.0/8", "0.0.0.0/0", ToPort(6, 0)), false},
      {"source port 0", src_port_zero, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidRule(c.rule), c.want);
  }
  Rule missing = R("10.0.0.0/8", "0.0.0.0/0");
  missing.dst = base::Prefix{};
  EXPECT_FALSE(ValidRule(missing));
}

TEST(RuleMatcherTest, LowestPositionWinsAcrossBuckets) {
  const Rule deny_any = R("10.0.0.0/8", "0.0.0.0/0", {}, /*deny=*/true);
  const Rule allow_https = R("10.0.0.0/8", "0.0.0.0/0", ToPort(6, 443));
  const Rule allow_tcp = R("10.0.0.0/8", "0.0.0.0/0", AnyPort(6));
  const auto https = TCP("10.1.2.3", 40000, "100.64.0.7", 443, 0x02);

  struct Case {
    std::string name;
    std::vector<Rule> rules;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"deny before allow", {deny_any, allow_https}, 0},
      {"allow before deny", {allow_https, deny_any}, 0},
      {"protocol bucket before port bucket", {allow_tcp, allow_https}, 0},
      {"port bucket before protocol bucket", {allow_https, allow_tcp}, 0},
      {"any bucket after port bucket", {allow_https, deny_any}, 0},
      {"only a later rule matches", {R("11.0.0.0/8", "0.0.0.0/0"), allow_tcp}, 1},
      {"nothing matches", {R("11.0.0.0/8", "0.0.0.0/0")}, std::nullopt},
      {"no rules", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleMatcher matcher(c.rules);
    EXPECT_EQ(matcher.FirstMatchingRule(*https), c.want);
  }
}

TEST(RuleMatcherTest, InvalidRulesAreLeftOutAndPositionsMapBack) {
  const std::vector<Rule> rules = {
      R("10.0.0.0/8", "::/0"),                     // invalid: destination of the other family
      R("10.0.0.0/8", "0.0.0.0/0", ToPort(1, 8)),  // invalid: a port on ICMP
      R("10.0.0.0/8", "0.0.0.0/0", AnyPort(1)),
      R("10.0.0.0/8", "0.0.0.0/0", ToPort(17, 53)),
  };
  const RuleMatcher matcher(rules);
  ASSERT_EQ(matcher.size(), 2u);
  EXPECT_EQ(matcher.GivenIndex(0), 2u);
  EXPECT_EQ(matcher.GivenIndex(1), 3u);

  EXPECT_EQ(matcher.FirstMatchingRule(*Echo("10.0.0.1", "8.8.8.8", 8, 1)), 0u);
  EXPECT_EQ(matcher.FirstMatchingRule(*UDP("10.0.0.1", 1000, "8.8.8.8", 53)), 1u);
  EXPECT_EQ(matcher.FirstMatchingRule(*UDP("10.0.0.1", 1000, "8.8.8.8", 54)), std::nullopt);
  EXPECT_EQ(matcher.FirstMatchingRule(*UDP("fd00::1", 1000, "fd00::2", 53)), std::nullopt)
      << "a family without rules matches nothing";
}

TEST(RuleMatcherTest, SourcePortRuleLiesInTheProtocolBucket) {
  const RuleMatcher matcher({R("0.0.0.0/0", "0.0.0.0/0", FromPort(17, 53))});
  EXPECT_EQ(matcher.FirstMatchingRule(*UDP("1.1.1.1", 53, "10.0.0.1", 40000)), 0u);
  EXPECT_EQ(matcher.FirstMatchingRule(*UDP("1.1.1.1", 5353, "10.0.0.1", 53)), std::nullopt);
  EXPECT_EQ(matcher.FirstMatchingRule(*TCP("1.1.1.1", 53, "10.0.0.1", 40000, 0x02)), std::nullopt);
}

}  // namespace
}  // namespace cv::platfw
