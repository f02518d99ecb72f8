#include "pkg/runtime/component/firewall/rule_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/runtime/component/firewall/firewall_testing.h"

namespace cv::component::firewall {
namespace {

using connectivity::PortRange;
using connectivity::ResolvedPolicyRoute;
using testing::kPeer;
using testing::kSelf;
using testing::Route;
using testing::Snapshot;

// "deny ipv4 10.0.0.0/8 -> 0.0.0.0/0 udp 41641->Any" with the references as " [3:a 5]".
std::string RuleText(const platfw::Rule& rule) {
  std::string text = fmt::format("{} {} {} -> {}", rule.deny ? "deny" : "allow",
                                 rule.family.String(), rule.src.String(), rule.dst.String());
  if (rule.service) text += " " + rule.service->String();
  if (!rule.policy_refs.empty()) {
    text += " [";
    for (std::size_t i = 0; i < rule.policy_refs.size(); ++i) {
      const auto& ref = rule.policy_refs[i];
      text += (i ? " " : "") + std::to_string(ref.index) +
              (ref.summary.empty() ? "" : ":" + ref.summary);
    }
    text += "]";
  }
  return text;
}

std::vector<std::string> RuleTexts(const BuildResult& result) {
  std::vector<std::string> out;
  for (const auto& rule : result.rules) out.push_back(RuleText(rule));
  return out;
}

std::vector<std::string> ErrorTexts(const BuildResult& result) {
  std::vector<std::string> out;
  for (const auto& error : result.errors) out.push_back(error.Error());
  return out;
}

ResolvedPolicyRoute Outbound(const std::string& id, const std::vector<std::string>& srcs,
                             const std::vector<std::string>& dsts, const std::string& protocol = "",
                             std::vector<PortRange> ports = {}) {
  auto route = Route(id, kSelf, kPeer, srcs, dsts);
  route.traffic_selector.protocol = protocol;
  route.traffic_selector.destination_ports = std::move(ports);
  return route;
}

ResolvedPolicyRoute WithPolicies(ResolvedPolicyRoute route,
                                 std::vector<connectivity::PolicyReference> policies) {
  route.policies = std::move(policies);
  return route;
}

TEST(RuleBuilder, Table) {
  const std::vector<std::string> kOneNet = {"10.0.0.0/8"};
  const std::vector<std::string> kOneDst = {"192.168.1.0/24"};
  struct Case {
    const char* name;
    std::uint16_t port;
    connectivity::ResolvedPolicySnapshot snapshot;
    std::vector<std::string> rules;
    std::vector<std::string> errors;
  };
  auto no_local = Snapshot({Outbound("r1", kOneNet, kOneDst)}, "100.64.0.7");
  no_local.local_node_id.clear();
  auto foreign = Route("rf", "other-a", "other-b", kOneNet, kOneDst);
  auto self_route = Route("rs", kSelf, kSelf, kOneNet, {});
  auto with_sport = Outbound("r1", kOneNet, kOneDst, "bogus");
  with_sport.traffic_selector.source_ports = {{1000, 0}};
  auto packet_route = Route("rin", kPeer, kSelf, {"100.64.0.9/32"}, {"10.9.0.0/16"});
  packet_route.packet_src_prefixes = testing::Prefixes({"100.64.0.0/10"});
  packet_route.packet_dst_prefixes = testing::Prefixes({"10.9.1.0/24"});
  const Case cases[] = {
      {"empty local node: only the deny rule",
       41641,
       no_local,
       {"deny ipv4 100.64.0.7/32 -> 0.0.0.0/0 udp 41641->Any"},
       {}},
      {"no deny rule without a port", 0, Snapshot({}, "100.64.0.7"), {}, {}},
      {"no deny rule without an address", 41641, Snapshot({}), {}, {}},
      {"IPv6 address",
       7,
       Snapshot({}, "fd00::7"),
       {"deny ipv6 fd00::7/128 -> ::/0 udp 7->Any"},
       {}},
      {"IPv4-mapped address gives both",
       7,
       Snapshot({}, "::ffff:100.64.0.7"),
       {"deny ipv4 100.64.0.7/32 -> 0.0.0.0/0 udp 7->Any",
        "deny ipv6 ::ffff:100.64.0.7/128 -> ::/0 udp 7->Any"},
       {}},
      {"deny rules stand before route rules",
       41641,
       Snapshot({Outbound("r1", {"9.0.0.0/8"}, kOneDst)}, "100.64.0.7"),
       {"deny ipv4 100.64.0.7/32 -> 0.0.0.0/0 udp 41641->Any",
        "allow ipv4 9.0.0.0/8 -> 192.168.1.0/24"},
       {}},
      {"a route of two other nodes is skipped", 0, Snapshot({foreign}), {}, {}},
      {"TCP in capitals, port 443",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "TCP", {{443, 0}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 icmp",
        "allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 tcp/443"},
       {}},
      {"range 443-443 is one port",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "tcp", {{443, 443}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 icmp",
        "allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 tcp/443"},
       {}},
      {"port 0",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "tcp", {{0, 0}})}),
       {},
       {"route r1: destination-port range 0-0 is not supported by firewall projection"}},
      {"a real range",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "udp", {{1000, 2000}})}),
       {},
       {"route r1: destination-port range 1000-2000 is not supported by firewall projection"}},
      {"two ranges",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "tcp", {{22, 0}, {80, 0}})}),
       {},
       {"route r1: multiple destination-port selectors are not supported by firewall "
        "projection"}},
      {"ICMP with a port",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "icmp", {{7, 0}})}),
       {},
       {"route r1: protocol icmp does not support destination ports"}},
      {"unknown protocol word",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "gre")}),
       {},
       {"route r1: invalid protocol selector \"gre\": unknown protocol \"gre\""}},
      {"blank protocol",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "  ")}),
       {},
       {"route r1: invalid protocol selector \"  \": empty protocol"}},
      {"protocol number without ports",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "47")}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 icmp",
        "allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 47"},
       {}},
      {"ports without protocol",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "", {{22, 0}})}),
       {},
       {"route r1: destination-port selector requires a protocol"}},
      {"source ports win over an invalid protocol",
       0,
       Snapshot({with_sport}),
       {},
       {"route r1: source-port selectors are not supported by firewall projection"}},
      {"one shared family pair: the other pair is skipped silently",
       0,
       Snapshot({Outbound("r1", {"10.0.0.0/8", "fd00::/64"}, kOneDst)}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24"},
       {}},
      {"no shared family",
       0,
       Snapshot({Outbound("r1", {"fd00::/64"}, kOneDst)}),
       {},
       {"route r1: mixed or invalid address families: fd00::/64 -> 192.168.1.0/24"}},
      {"host bits cleared, two routes merge",
       0,
       Snapshot({WithPolicies(Outbound("r1", {"10.1.2.3/8"}, kOneDst), {{"p", 2, " b "}}),
                 WithPolicies(Outbound("r2", kOneNet, kOneDst), {{"q", 1, "a"}, {"q", 2, "b"}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 [1:a 2:b]"},
       {}},
      {"covered rule collapses into the first",
       0,
       Snapshot({WithPolicies(Outbound("r1", kOneNet, kOneDst, "tcp", {{22, 0}}), {{"p", 4, ""}}),
                 WithPolicies(Outbound("r2", {"10.1.0.0/16"}, {"192.168.1.5/32"}, "tcp", {{22, 0}}),
                              {{"p", 3, ""}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 icmp [3 4]",
        "allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 tcp/22 [3 4]"},
       {}},
      {"different services do not collapse",
       0,
       Snapshot({Outbound("r1", kOneNet, kOneDst, "tcp", {{22, 0}}),
                 Outbound("r2", {"10.1.0.0/16"}, {"192.168.1.5/32"}, "udp", {{53, 0}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 icmp",
        "allow ipv4 10.0.0.0/8 -> 192.168.1.0/24 tcp/22",
        "allow ipv4 10.1.0.0/16 -> 192.168.1.5/32 udp/53"},
       {}},
      {"an any-service rule covering the pair adds no ICMP rule",
       0,
       Snapshot({Outbound("r1", {"10.0.0.0/8"}, {"192.168.0.0/16"}),
                 Outbound("r2", {"10.1.0.0/16"}, kOneDst, "tcp", {{443, 0}})}),
       {"allow ipv4 10.0.0.0/8 -> 192.168.0.0/16",
        "allow ipv4 10.1.0.0/16 -> 192.168.1.0/24 tcp/443"},
       {}},
      {"three services share one ICMPv6 rule",
       0,
       Snapshot(
           {WithPolicies(Outbound("r1", {"fd00::/64"}, {"fd01::/64"}, "tcp", {{22, 0}}),
                         {{"p", 1, ""}}),
            WithPolicies(Outbound("r2", {"fd00::/64"}, {"fd01::/64"}, "tcp", {{443, 0}}),
                         {{"p", 2, ""}}),
            WithPolicies(Outbound("r3", {"fd00::/64"}, {"fd01::/64"}, "udp"), {{"p", 3, ""}})}),
       {"allow ipv6 fd00::/64 -> fd01::/64 tcp/22 [1]",
        "allow ipv6 fd00::/64 -> fd01::/64 tcp/443 [2]",
        "allow ipv6 fd00::/64 -> fd01::/64 udp [3]",
        "allow ipv6 fd00::/64 -> fd01::/64 icmpv6 [1 2 3]"},
       {}},
      {"sort order",
       0,
       Snapshot({Outbound("a", {"fd00::/64"}, {"fd01::/64"}),
                 Outbound("b", {"10.0.0.0/24"}, {"1.0.0.0/8"}),
                 Outbound("c", {"10.0.0.0/8"}, {"2.0.0.0/8"}, "tcp", {{443, 0}}),
                 Outbound("d", {"10.0.0.0/8"}, {"2.0.0.0/8"}, "tcp", {{22, 0}}),
                 Outbound("e", {"10.0.0.0/8"}, {"2.0.0.0/8"}, "tcp"),
                 Outbound("f", {"10.0.0.0/8"}, {"2.0.0.0/8"}, "udp"),
                 Outbound("g", {"9.0.0.0/8"}, {"1.0.0.0/8"})}),
       {"allow ipv4 9.0.0.0/8 -> 1.0.0.0/8", "allow ipv4 10.0.0.0/8 -> 2.0.0.0/8 icmp",
        "allow ipv4 10.0.0.0/8 -> 2.0.0.0/8 tcp", "allow ipv4 10.0.0.0/8 -> 2.0.0.0/8 tcp/22",
        "allow ipv4 10.0.0.0/8 -> 2.0.0.0/8 tcp/443", "allow ipv4 10.0.0.0/8 -> 2.0.0.0/8 udp",
        "allow ipv4 10.0.0.0/24 -> 1.0.0.0/8", "allow ipv6 fd00::/64 -> fd01::/64"},
       {}},
      {"route to itself is projected twice",
       0,
       Snapshot({self_route}),
       {},
       {"route rs: dst prefixes are empty", "route rs: dst prefixes are empty"}},
      {"both lists empty",
       0,
       Snapshot({Outbound("r1", {}, {})}),
       {},
       {"route r1: src prefixes are empty", "route r1: dst prefixes are empty"}},
      {"inbound uses the packet prefixes",
       0,
       Snapshot({packet_route}),
       {"allow ipv4 100.64.0.0/10 -> 10.9.1.0/24"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildResult result = BuildRulesFromSnapshot(c.port, c.snapshot);
    EXPECT_EQ(RuleTexts(result), c.rules);
    EXPECT_EQ(ErrorTexts(result), c.errors);
    EXPECT_EQ(result.failed_rules.size(), result.errors.size());
  }
}

TEST(RuleBuilder, RejectedRouteRowsFollowEachReference) {
  auto route = WithPolicies(Outbound("r1", {"10.0.0.0/8"}, {"1.0.0.0/8"}, "tcp", {{1, 9}}),
                            {{"x", 5, ""}, {"y", 3, "ssh only"}});
  route.src = {"net", "office"};
  route.dst = {"", "db"};
  const BuildResult result = BuildRulesFromSnapshot(0, Snapshot({route}));
  const std::string reason = "destination-port range 1-9 is not supported by firewall projection";
  ASSERT_EQ(ErrorTexts(result),
            (std::vector<std::string>{"policy 3: ssh only: " + reason, "policy 5: " + reason}));
  ASSERT_EQ(result.failed_rules.size(), 2u);
  const std::vector<platfw::PolicyRefSnapshot> both = {{3, "ssh only"}, {5, ""}};
  for (const auto& row : result.failed_rules) {
    EXPECT_EQ(row.source, "net:office");
    EXPECT_EQ(row.destination, "db");
    EXPECT_EQ(row.policy_refs, both);
    EXPECT_EQ(row.error, reason);
    EXPECT_TRUE(row.kind.empty());
    EXPECT_FALSE(row.service.has_value());
  }
}

TEST(RuleBuilder, MixedFamilyRowNamesThePairAndOneReference) {
  auto route = WithPolicies(Outbound("r1", {"fd00::/64"}, {"192.168.1.0/24"}),
                            {{"x", 1, "a"}, {"y", 2, ""}});
  const BuildResult result = BuildRulesFromSnapshot(0, Snapshot({route}));
  ASSERT_EQ(result.failed_rules.size(), 2u);
  EXPECT_EQ(result.failed_rules[0].source, "fd00::/64");
  EXPECT_EQ(result.failed_rules[0].destination, "192.168.1.0/24");
  EXPECT_EQ(result.failed_rules[0].policy_refs, (std::vector<platfw::PolicyRefSnapshot>{{1, "a"}}));
  EXPECT_EQ(result.failed_rules[1].policy_refs, (std::vector<platfw::PolicyRefSnapshot>{{2, ""}}));
}

TEST(ValidationErrorText, Forms) {
  struct Case {
    ValidationError error;
    std::string want;
  };
  const Case cases[] = {
      {{platfw::PolicyRef{3, "web"}, "r", "bad"}, "policy 3: web: bad"},
      {{platfw::PolicyRef{3, ""}, "r", "bad"}, "policy 3: bad"},
      {{std::nullopt, "", "bad"}, "bad"},
      {{std::nullopt, "r", "bad"}, "route r: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.Error(), c.want);
}

}  // namespace
}  // namespace cv::component::firewall
