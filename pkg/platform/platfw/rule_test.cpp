#include "pkg/platform/platfw/rule.h"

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

base::Prefix P(std::string_view text) { return base::MustParsePrefix(text); }

Rule R(std::string_view src, std::string_view dst, std::optional<ServiceMatch> service = {},
       bool deny = false) {
  return testing::MakeRule(src, dst, service, deny);
}

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(ServiceMatchTest, StringShowsProtocolAndPorts) {
  struct Case {
    std::string name;
    ServiceMatch service;
    std::string want;
  };
  ServiceMatch both = ToPort(6, 22);
  both.src_port = 1024;
  both.has_src_port = true;
  const Case cases[] = {
      {"destination port", ToPort(6, 443), "tcp/443"},
      {"source port", FromPort(17, 5353), "udp 5353->Any"},
      {"both ports", both, "tcp 1024->22"},
      {"no ports", AnyPort(1), "icmp"},
      {"unnamed protocol", AnyPort(47), "47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.service.String(), c.want);
  }
}

TEST(ServiceMatchTest, CompareDecidesByFirstDifference) {
  struct Case {
    std::string name;
    ServiceMatch a;
    ServiceMatch b;
    int want;  // sign
  };
  ServiceMatch port_with_src = ToPort(6, 443);
  port_with_src.has_src_port = true;
  port_with_src.src_port = 1;
  const Case cases[] = {
      {"protocol first", ToPort(17, 1), ToPort(6, 9999), 1},
      {"having a port is greater", AnyPort(6), ToPort(6, 1), -1},
      {"port numbers", ToPort(6, 80), ToPort(6, 443), -1},
      {"having a source port is greater", ToPort(6, 443), port_with_src, -1},
      {"source port numbers", FromPort(6, 9), FromPort(6, 2), 1},
      {"equal", ToPort(6, 443), ToPort(6, 443), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sign(c.a.Compare(c.b)), c.want);
    EXPECT_EQ(Sign(c.b.Compare(c.a)), -c.want);
    EXPECT_EQ(c.a.Equal(c.b), c.want == 0);
  }
}

TEST(PolicyRefTest, ComparesIndexThenSummary) {
  EXPECT_LT((PolicyRef{1, "z"}.Compare(PolicyRef{2, "a"})), 0);
  EXPECT_GT((PolicyRef{3, "b"}.Compare(PolicyRef{3, "a"})), 0);
  EXPECT_EQ((PolicyRef{3, "a"}.Compare(PolicyRef{3, "a"})), 0);
}

TEST(RuleKeyTest, MasksPrefixesAndIgnoresPolicyRefs) {
  Rule a = R("10.1.2.3/8", "100.64.0.7/10", ToPort(6, 443));
  a.policy_refs = {{1, "one"}};
  const Rule b = R("10.0.0.0/8", "100.64.0.0/10", ToPort(6, 443));
  EXPECT_TRUE(a.Key().Equal(b.Key()));
  EXPECT_EQ(a.Compare(b), 0);
  EXPECT_EQ(a.Key().src, P("10.0.0.0/8"));
  EXPECT_FALSE(a.Key().Equal(R("10.0.0.0/8", "100.64.0.0/10", ToPort(6, 443), true).Key()))
      << "deny is part of the identity";
  EXPECT_EQ(Rule{}.Key().src, base::Prefix{}) << "an invalid prefix gives the empty prefix";
}

TEST(RuleKeyTest, CompareOrdersFamilyPrefixesThenService) {
  struct Case {
    std::string name;
    Rule a;
    Rule b;
    int want;  // sign
  };
  const Rule v6 = R("::/0", "::/0");
  Rule invalid = R("10.0.0.0/8", "10.0.0.0/8");
  invalid.src = base::Prefix{};
  const Case cases[] = {
      {"family text", R("10.0.0.0/8", "0.0.0.0/0"), v6, -1},
      {"masked source address", R("10.0.0.0/8", "0.0.0.0/0"), R("9.0.0.0/8", "0.0.0.0/0"), 1},
      {"shorter prefix first", R("10.0.0.0/8", "0.0.0.0/0"), R("10.0.0.0/16", "0.0.0.0/0"), -1},
      {"invalid before valid", invalid, R("0.0.0.0/0", "10.0.0.0/8"), -1},
      {"destination after source", R("10.0.0.0/8", "2.0.0.0/8"), R("10.0.0.0/8", "1.0.0.0/8"), 1},
      {"having a service is greater", R("10.0.0.0/8", "1.0.0.0/8", AnyPort(6)),
       R("10.0.0.0/8", "1.0.0.0/8"), 1},
      {"services", R("10.0.0.0/8", "1.0.0.0/8", ToPort(6, 80)),
       R("10.0.0.0/8", "1.0.0.0/8", ToPort(6, 443)), -1},
      {"deny takes no part", R("10.0.0.0/8", "1.0.0.0/8", {}, true), R("10.0.0.0/8", "1.0.0.0/8"),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sign(c.a.Compare(c.b)), c.want);
    EXPECT_EQ(Sign(c.b.Compare(c.a)), -c.want);
  }
}

TEST(RuleTest, Covers) {
  struct Case {
    std::string name;
    Rule outer;
    Rule inner;
    bool want;
  };
  const Case cases[] = {
      {"wider prefixes, same service", R("10.0.0.0/8", "0.0.0.0/0", ToPort(6, 443)),
       R("10.1.0.0/16", "192.168.0.0/24", ToPort(6, 443)), true},
      {"only one denies", R("10.0.0.0/8", "0.0.0.0/0", ToPort(6, 443), true),
       R("10.1.0.0/16", "192.168.0.0/24", ToPort(6, 443)), false},
      {"narrower never covers wider", R("10.1.0.0/24", "0.0.0.0/0"), R("10.1.0.0/16", "0.0.0.0/0"),
       false},
      {"different service", R("10.0.0.0/8", "0.0.0.0/0", ToPort(6, 443)),
       R("10.1.0.0/16", "0.0.0.0/0", ToPort(6, 80)), false},
      {"service and none", R("10.0.0.0/8", "0.0.0.0/0"),
       R("10.1.0.0/16", "0.0.0.0/0", ToPort(6, 80)), false},
      {"outside", R("10.0.0.0/8", "0.0.0.0/0"), R("11.0.0.0/16", "0.0.0.0/0"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outer.Covers(c.inner), c.want);
  }
}

TEST(PrefixCoversTest, NeedsValidPrefixesOfOneFamily) {
  EXPECT_TRUE(PrefixCovers(P("10.0.0.0/8"), P("10.1.2.3/32")));
  EXPECT_TRUE(PrefixCovers(P("10.1.2.3/8"), P("10.200.0.0/16"))) << "compared masked";
  EXPECT_FALSE(PrefixCovers(P("0.0.0.0/0"), P("::/0")));
  EXPECT_FALSE(PrefixCovers(base::Prefix{}, P("10.0.0.0/8")));
  EXPECT_FALSE(PrefixCovers(P("10.0.0.0/8"), base::Prefix{}));
}

TEST(RuleTest, MatchesForwardPacket) {
  const Rule https = R("10.0.0.0/8", "100.64.0.0/10", ToPort(6, 443));
  const Rule from_dns = R("0.0.0.0/0", "0.0.0.0/0", FromPort(17, 53));
  const Rule icmp = R("10.0.0.0/8", "0.0.0.0/0", AnyPort(1));
  const Rule v6_any = R("::/0", "::/0");
  struct Case {
    std::string name;
    const Rule& rule;
    platct::testing::TestPacket packet;
    bool want;
  };
  Case cases[] = {
      {"tcp 443 inside both prefixes", https, TCP("10.1.2.3", 40000, "100.64.0.7", 443, 0x02),
       true},
      {"tcp to port 80", https, TCP("10.1.2.3", 40000, "100.64.0.7", 80, 0x02), false},
      {"udp to port 443", https, UDP("10.1.2.3", 40000, "100.64.0.7", 443), false},
      {"source outside", https, TCP("11.1.2.3", 40000, "100.64.0.7", 443, 0x02), false},
      {"from port 53", from_dns, UDP("1.1.1.1", 53, "10.0.0.1", 33000), true},
      {"from another port", from_dns, UDP("1.1.1.1", 54, "10.0.0.1", 53), false},
      {"tcp from port 53", from_dns, TCP("1.1.1.1", 53, "10.0.0.1", 33000, 0x02), false},
      {"any icmp message", icmp, Echo("10.0.0.1", "8.8.8.8", 8, 7), true},
      {"icmp rule and udp", icmp, UDP("10.0.0.1", 1, "8.8.8.8", 2), false},
      {"ipv6 rule and ipv4 packet", v6_any, UDP("10.0.0.1", 1, "8.8.8.8", 2), false},
      {"ipv6 rule and ipv6 packet", v6_any, UDP("fd00::1", 1, "fd00::2", 2), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rule.MatchesForwardPacket(*c.packet), c.want);
  }
}

}  // namespace
}  // namespace cv::platfw
