#include "pkg/runtime/component/firewall/source_nat_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/runtime/component/firewall/firewall_testing.h"

namespace cv::component::firewall {
namespace {

using connectivity::ResolvedPolicyRoute;
using testing::kPeer;
using testing::kSelf;
using testing::Prefixes;
using testing::Route;
using testing::Snapshot;

ResolvedPolicyRoute PrivateRoute(const std::string& id, const std::vector<std::string>& srcs,
                                 const std::vector<std::string>& packet_dsts,
                                 const std::vector<std::string>& dsts = {}) {
  auto route = Route(id, kSelf, kPeer, srcs, dsts);
  route.src = {"net", "office"};
  route.source_network_mode = "private";
  route.packet_dst_prefixes = Prefixes(packet_dsts);
  return route;
}

ResolvedPolicyRoute IntoNetwork(const std::string& id, const std::vector<std::string>& packet_srcs,
                                const std::vector<std::string>& packet_dsts) {
  auto route = Route(id, kPeer, kSelf, {"100.64.0.0/10"}, {"10.0.0.0/8"});
  route.dst = {"net", "lan"};
  route.packet_src_prefixes = Prefixes(packet_srcs);
  route.packet_dst_prefixes = Prefixes(packet_dsts);
  return route;
}

std::string GuardText(const SourceNATGuard& guard) {
  return guard.source.String() + " -> " + guard.destination.String() + " via " +
         (guard.translated_source.IsValid() ? guard.translated_source.String() : "-") +
         (guard.valid ? " valid" : " invalid") + (guard.inbound ? " inbound" : " outbound");
}

TEST(SourceNATPolicy, Table) {
  auto not_private = PrivateRoute("r1", {"192.168.10.0/24"}, {"100.64.0.9/32"});
  not_private.source_network_mode = "reachable";
  auto from_node = PrivateRoute("r1", {"192.168.10.0/24"}, {"100.64.0.9/32"});
  from_node.src = {"node", kSelf};
  struct Case {
    const char* name;
    connectivity::ResolvedPolicySnapshot snapshot;
    std::vector<std::string> rules;
    std::vector<std::string> guards;
    bool drop_all;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"no private routes",
       Snapshot({Route("r0", kSelf, kPeer, {"10.0.0.0/8"}, {"1.0.0.0/8"})}),
       {},
       {},
       false,
       {}},
      {"one valid guard and rule",
       Snapshot({PrivateRoute("r1", {"192.168.10.1/24"}, {"100.64.0.9/32"})}, "100.64.0.5"),
       {"192.168.10.0/24 -> 100.64.0.9/32 via 100.64.0.5"},
       {"192.168.10.0/24 -> 100.64.0.9/32 via 100.64.0.5 valid outbound"},
       false,
       {}},
      {"no packet destinations: invalid guard",
       Snapshot({PrivateRoute("r1", {"192.168.10.0/24"}, {}, {"10.1.0.0/16"})}, "100.64.0.5"),
       {},
       {"192.168.10.0/24 -> 10.1.0.0/16 via 100.64.0.5 invalid outbound"},
       false,
       {"route r1 requires unsupported or invalid source NAT: 192.168.10.0/24 -> 10.1.0.0/16 "
        "via 100.64.0.5"}},
      {"IPv6 tunnel address",
       Snapshot({PrivateRoute("r1", {"192.168.10.0/24"}, {"100.64.0.9/32", "100.64.0.8/32"})},
                "fd00::5"),
       {},
       {"192.168.10.0/24 -> 100.64.0.9/32 via fd00::5 invalid outbound",
        "192.168.10.0/24 -> 100.64.0.8/32 via fd00::5 invalid outbound"},
       false,
       {"route r1 requires unsupported or invalid source NAT: 192.168.10.0/24 -> 100.64.0.9/32 "
        "via fd00::5",
        "route r1 requires unsupported or invalid source NAT: 192.168.10.0/24 -> 100.64.0.8/32 "
        "via fd00::5"}},
      {"no pair of one family",
       Snapshot({PrivateRoute("r1", {"fd00::/64"}, {"100.64.0.9/32"})}, "100.64.0.5"),
       {},
       {},
       true,
       {"route r1 requires source NAT but has no safe packet projection"}},
      {"empty source list",
       Snapshot({PrivateRoute("r1", {}, {"100.64.0.9/32"})}, "100.64.0.5"),
       {},
       {},
       true,
       {"route r1 requires source NAT but has an empty source or destination projection"}},
      {"two routes with the same prefixes",
       Snapshot({PrivateRoute("r1", {"192.168.10.0/24"}, {"100.64.0.9/32"}),
                 PrivateRoute("r2", {"192.168.10.0/24"}, {"100.64.0.9/32"})},
                "100.64.0.5"),
       {"192.168.10.0/24 -> 100.64.0.9/32 via 100.64.0.5"},
       {"192.168.10.0/24 -> 100.64.0.9/32 via 100.64.0.5 valid outbound"},
       false,
       {}},
      {"reachable mode gives nothing", Snapshot({not_private}, "100.64.0.5"), {}, {}, false, {}},
      {"node source gives nothing", Snapshot({from_node}, "100.64.0.5"), {}, {}, false, {}},
      {"IPv6 into a network behind this node, once",
       Snapshot({IntoNetwork("r1", {"fd00:99::5/128"}, {"fd00:10::/64"}),
                 IntoNetwork("r2", {"fd00:99::5/128"}, {"fd00:10::/64"})}),
       {},
       {"fd00:99::5/128 -> fd00:10::/64 via - invalid inbound"},
       false,
       {"route r1 requires unsupported IPv6 destination-side NAT: fd00:99::5/128 -> "
        "fd00:10::/64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceNATPolicy policy = BuildSourceNATPolicy(c.snapshot);
    std::vector<std::string> rules, guards, errors;
    for (const auto& r : policy.rules) {
      rules.push_back(r.source.String() + " -> " + r.destination.String() + " via " +
                      r.translated_source.String());
    }
    for (const auto& g : policy.guards) guards.push_back(GuardText(g));
    for (const auto& e : policy.errors) errors.push_back(e.Message());
    EXPECT_EQ(rules, c.rules);
    EXPECT_EQ(guards, c.guards);
    EXPECT_EQ(policy.drop_all_outbound_ipv4, c.drop_all);
    EXPECT_EQ(errors, c.errors);
  }
}

platpacket::Packet PacketOf(const std::string& src, const std::string& dst) {
  platpacket::Packet packet;
  packet.src = base::MustParseAddr(src);
  packet.dst = base::MustParseAddr(dst);
  return packet;
}

TEST(SourceNATRequirement, FirstGuardOfTheDirectionDecides) {
  const std::vector<SourceNATGuard> guards = {
      {base::MustParsePrefix("192.168.10.0/24"), base::MustParsePrefix("100.64.0.0/16"),
       base::MustParseAddr("100.64.0.5"), false, false},
      {base::MustParsePrefix("192.168.0.0/16"), base::MustParsePrefix("100.64.0.0/10"),
       base::MustParseAddr("100.64.0.5"), true, false},
  };
  const auto packet = PacketOf("192.168.10.7", "100.64.0.9");
  EXPECT_EQ(SourceNATRequirement({}, false, packet), (SourceNATRequirementResult{false, true}));
  EXPECT_EQ(SourceNATRequirement(guards, true, packet), (SourceNATRequirementResult{false, true}));
  EXPECT_EQ(SourceNATRequirement(guards, false, packet), (SourceNATRequirementResult{true, false}));
  EXPECT_EQ(SourceNATRequirement(guards, false, PacketOf("192.168.11.7", "100.64.0.9")),
            (SourceNATRequirementResult{true, true}));
  EXPECT_EQ(SourceNATRequirement(guards, false, PacketOf("fd00::1", "fd00::2")),
            (SourceNATRequirementResult{false, true}));
}

TEST(FlowMatchesSourceNAT, Table) {
  const std::vector<SourceNATGuard> guards = {
      {base::MustParsePrefix("192.168.10.0/24"), base::MustParsePrefix("100.64.0.9/32"),
       base::MustParseAddr("100.64.0.5"), true, false},
  };
  auto flow_of = [](const std::string& src, const std::string& wire_src,
                    std::uint16_t wire_dst_port) {
    platct::FlowSnapshot flow;
    flow.forward_packet = PacketOf(src, "100.64.0.9");
    flow.forward_tuple = {.kind = platct::KindTCP,
                          .family = platpacket::kFamilyIPv4,
                          .protocol = platpacket::kProtocolTCP,
                          .src = base::MustParseAddr(src),
                          .dst = base::MustParseAddr("100.64.0.9"),
                          .src_port = 40000,
                          .dst_port = 443};
    flow.wire_mapping.forward = flow.forward_tuple;
    flow.wire_mapping.forward.src = base::MustParseAddr(wire_src);
    flow.wire_mapping.forward.src_port = 20001;
    flow.wire_mapping.forward.dst_port = wire_dst_port;
    if (wire_src == src) flow.wire_mapping.forward.src_port = 40000;
    flow.wire_mapping.reply = flow.wire_mapping.forward.Reverse();
    return flow;
  };
  std::vector<SourceNATGuard> moved = guards;
  moved[0].translated_source = base::MustParseAddr("100.64.0.6");
  struct Case {
    const char* name;
    std::vector<SourceNATGuard> guards;
    platct::FlowSnapshot flow;
    bool want;
  };
  const Case cases[] = {
      {"untranslated, not required", guards, flow_of("10.0.0.1", "10.0.0.1", 443), true},
      {"translated as required", guards, flow_of("192.168.10.7", "100.64.0.5", 443), true},
      {"required but untranslated", guards, flow_of("192.168.10.7", "192.168.10.7", 443), false},
      {"tunnel address changed", moved, flow_of("192.168.10.7", "100.64.0.5", 443), false},
      {"destination port rewritten", guards, flow_of("192.168.10.7", "100.64.0.5", 80), false},
      {"no longer required, translated", {}, flow_of("192.168.10.7", "100.64.0.5", 443), false},
      {"no longer required, only the port moved",
       {},
       flow_of("192.168.10.7", "192.168.10.7", 80),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlowMatchesSourceNAT(c.guards, c.flow), c.want);
  }
}

}  // namespace
}  // namespace cv::component::firewall
