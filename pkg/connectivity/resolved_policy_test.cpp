#include "pkg/connectivity/resolved_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv::connectivity {
namespace {

using namespace std::chrono_literals;

ResolvedPeer Peer(std::string node_id, bool required = true) {
  ResolvedPeer peer;
  peer.node_id = std::move(node_id);
  peer.address = base::MustParseAddr("100.64.0.2");
  peer.online_state = std::string(kPeerOnlineStateOnline);
  peer.tunnel_configured = true;
  peer.link_state = std::string(kPeerLinkStateUp);
  peer.link_type = "direct";
  peer.endpoint = "192.0.2.1:51820";
  peer.latency = 12ms;
  peer.throughput = {1000, 2000};
  peer.link_toggle_time = base::Time::FromUnix(1700000000, 0);
  peer.requirement.local_selection = required;
  return peer;
}

ResolvedPolicyRoute Route(std::string id, std::string src, std::string dst) {
  ResolvedPolicyRoute route;
  route.id = std::move(id);
  route.src_node_id = std::move(src);
  route.dst_node_id = std::move(dst);
  route.src_prefixes = {base::MustParsePrefix("100.64.0.1/32")};
  route.traffic_selector.source_ports = {{1, 10}};
  route.policy_validity = std::string(kPolicyValidityValid);
  route.operational_state = std::string(kRouteOperationalStateReady);
  route.intent.permanent_route = true;
  route.suppressed_by_route_ids = {"r9"};
  route.status_reason = ConnectivityStatusReason{"c", "m"};
  return route;
}

ResolvedPolicySnapshot Sample() {
  ResolvedPolicySnapshot snapshot;
  snapshot.generation = 7;
  snapshot.manifest_generation = 3;
  snapshot.intent_generation = 2;
  snapshot.peer_facts_generation = 5;
  snapshot.local_node_id = "A";
  snapshot.local_address = base::MustParseAddr("100.64.0.1");
  snapshot.peers = {Peer("B"), Peer("C", false)};
  Target t1;
  t1.id = "t1";
  t1.eligible_sources = {{"node", "A"}};
  Target t2;
  t2.id = "t2";
  Target t3;
  t3.id = "t3";
  snapshot.targets = {t1, t2, t3};
  snapshot.routes = {Route("r1", "A", "B"), Route("r2", "B", "A")};
  snapshot.routes[1].operational_state = std::string(kRouteOperationalStateWaitingForPeer);
  snapshot.local_networks = {{"n1", "lan", {true, false, false}}, {"n2", "lan", {}}};
  snapshot.selected_target_ids = {"t3", "t1", "t3", "missing"};
  snapshot.diagnostics = {{"d", "found"}};
  return snapshot;
}

TEST(ResolvedPolicyTest, Equality) {
  struct Case {
    std::string name;
    std::function<void(ResolvedPolicySnapshot&)> change;
    bool equal_content;
    bool equal_notification_content;
    // Changes what a build copies from the policy: snapshots of one origin never differ there.
    bool policy_part = false;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](ResolvedPolicySnapshot&) {}, true, true},
      {"generation", [](ResolvedPolicySnapshot& s) { s.generation++; }, true, true},
      {"other counters",
       [](ResolvedPolicySnapshot& s) {
         s.manifest_generation++;
         s.intent_generation++;
         s.peer_facts_generation++;
       },
       false, true},
      {"telemetry",
       [](ResolvedPolicySnapshot& s) {
         s.peers[0].latency = 99ms;
         s.peers[1].throughput = {5, 6};
       },
       false, true},
      {"telemetry and all counters",
       [](ResolvedPolicySnapshot& s) {
         s.generation++;
         s.manifest_generation++;
         s.intent_generation++;
         s.peer_facts_generation++;
         s.peers[0].latency = 99ms;
         s.peers[0].throughput = {5, 6};
       },
       false, true},
      {"link toggle time",
       [](ResolvedPolicySnapshot& s) { s.peers[0].link_toggle_time = base::Time::FromUnix(1, 0); },
       false, false},
      {"link type", [](ResolvedPolicySnapshot& s) { s.peers[1].link_type = "relay"; }, false,
       false},
      {"link type beside a latency",
       [](ResolvedPolicySnapshot& s) {
         s.peers[1].link_type = "relay";
         s.peers[1].latency = 99ms;
       },
       false, false},
      {"one peer fewer", [](ResolvedPolicySnapshot& s) { s.peers.pop_back(); }, false, false},
      {"local address", [](ResolvedPolicySnapshot& s) { s.local_address = base::Addr(); }, false,
       false},
      {"route status reason", [](ResolvedPolicySnapshot& s) { s.routes[0].status_reason.reset(); },
       false, false},
      {"route selector",
       [](ResolvedPolicySnapshot& s) { s.routes[0].traffic_selector.source_ports[0].end = 11; },
       false, false, true},
      {"target sources", [](ResolvedPolicySnapshot& s) { s.targets[0].eligible_sources.clear(); },
       false, false, true},
      {"route availability", [](ResolvedPolicySnapshot& s) { s.routes[1].availability = "x"; },
       false, false},
      {"route blocked by", [](ResolvedPolicySnapshot& s) { s.routes[1].blocked_by = {"r1"}; },
       false, false},
      {"route active", [](ResolvedPolicySnapshot& s) { s.routes[1].active = true; }, false, false},
      {"route next hop", [](ResolvedPolicySnapshot& s) { s.routes[0].next_hop_peer_id = "C"; },
       false, false},
      {"route intent", [](ResolvedPolicySnapshot& s) { s.routes[0].intent.remote_request = true; },
       false, false},
      {"route validity", [](ResolvedPolicySnapshot& s) { s.routes[0].policy_validity = "x"; },
       false, false},
      {"route state", [](ResolvedPolicySnapshot& s) { s.routes[0].operational_state = "x"; }, false,
       false},
      {"route suppressors",
       [](ResolvedPolicySnapshot& s) { s.routes[0].suppressed_by_route_ids.clear(); }, false,
       false},
      {"route suppression cause",
       [](ResolvedPolicySnapshot& s) { s.routes[1].suppression_cause = "x"; }, false, false},
      {"one route fewer", [](ResolvedPolicySnapshot& s) { s.routes.pop_back(); }, false, false},
      {"target availability", [](ResolvedPolicySnapshot& s) { s.targets[2].availability = "x"; },
       false, false},
      {"target activation", [](ResolvedPolicySnapshot& s) { s.targets[2].activation = "x"; }, false,
       false},
      {"target status reason",
       [](ResolvedPolicySnapshot& s) {
         s.targets[1].status_reason = {{"c", "m"}};
       },
       false, false},
      {"one target fewer", [](ResolvedPolicySnapshot& s) { s.targets.pop_back(); }, false, false},
      {"local network intent",
       [](ResolvedPolicySnapshot& s) { s.local_networks[1].intent.remote_request = true; }, false,
       false},
      {"selection order",
       [](ResolvedPolicySnapshot& s) {
         std::swap(s.selected_target_ids[0], s.selected_target_ids[1]);
       },
       false, false},
      {"diagnostics", [](ResolvedPolicySnapshot& s) { s.diagnostics.clear(); }, false, false},
  };
  const auto policy = std::make_shared<const int>(0);
  // Without origins, and (for what a build sets) with one origin on both sides.
  for (bool same_origin : {false, true}) {
    ResolvedPolicySnapshot base = Sample();
    if (same_origin) base.origin = PolicyOrigin(policy);
    for (const Case& c : cases) {
      if (same_origin && c.policy_part) continue;
      SCOPED_TRACE(c.name + (same_origin ? " (same origin)" : ""));
      ResolvedPolicySnapshot changed = Sample();
      c.change(changed);
      if (same_origin) changed.origin = PolicyOrigin(policy);
      EXPECT_EQ(base.EqualContent(changed), c.equal_content);
      EXPECT_EQ(changed.EqualContent(base), c.equal_content);
      EXPECT_EQ(base.EqualNotificationContent(changed), c.equal_notification_content);
      EXPECT_EQ(changed.EqualNotificationContent(base), c.equal_notification_content);
    }
  }
}

TEST(ResolvedPolicyTest, PolicyOrigin) {
  auto policy = std::make_shared<const int>(0);
  const auto other = std::make_shared<const int>(0);
  const PolicyOrigin none;
  PolicyOrigin origin(policy);
  EXPECT_TRUE(origin.Is(policy));
  EXPECT_FALSE(origin.Is(other));
  EXPECT_FALSE(origin.Is(nullptr));
  EXPECT_FALSE(none.Is(policy));
  EXPECT_FALSE(none.SameAs(none));
  EXPECT_FALSE(none.SameAs(origin));
  EXPECT_FALSE(origin.SameAs(none));
  EXPECT_FALSE(origin.SameAs(PolicyOrigin(other)));
  EXPECT_TRUE(origin.SameAs(PolicyOrigin(policy)));
  EXPECT_EQ(origin, none);  // no content

  // Copies hold none; moves carry it.
  const PolicyOrigin copy = origin;
  EXPECT_FALSE(copy.Is(policy));
  PolicyOrigin assigned(policy);
  assigned = none;
  EXPECT_FALSE(assigned.Is(policy));
  PolicyOrigin moved = std::move(origin);
  EXPECT_TRUE(moved.Is(policy));

  ResolvedPolicySnapshot snapshot = Sample();
  snapshot.origin = PolicyOrigin(policy);
  EXPECT_FALSE(snapshot.Clone().origin.Is(policy));
  ResolvedPolicySnapshot taken = std::move(snapshot);
  EXPECT_TRUE(taken.origin.Is(policy));

  // Two copies of a policy that is gone still come from one.
  PolicyOrigin kept(policy);
  policy.reset();
  EXPECT_TRUE(kept.SameAs(moved));
  kept.Reset();
  EXPECT_FALSE(kept.SameAs(moved));
}

TEST(ResolvedPolicyTest, RouteQueries) {
  struct Case {
    std::string name;
    std::string validity;
    RouteIntent intent;
    std::string state;
    bool desired;
    bool operational;
  };
  const std::vector<Case> cases = {
      {"valid ready permanent", "valid", {true, false, false}, "ready", true, true},
      {"valid ready selected", "valid", {false, true, false}, "ready", true, true},
      {"valid waiting requested", "valid", {false, false, true}, "waitingForPeer", true, false},
      {"valid inactive", "valid", {true, false, false}, "inactive", true, false},
      {"no intent", "valid", {}, "ready", false, false},
      {"blocked but requested", "blocked", {false, false, true}, "ready", false, false},
      {"unverified", "unverified", {true, true, true}, "ready", false, false},
  };
  ResolvedPolicySnapshot snapshot;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedPolicyRoute route = Route(c.name, "A", "B");
    route.policy_validity = c.validity;
    route.intent = c.intent;
    route.operational_state = c.state;
    EXPECT_EQ(route.IsDesired(), c.desired);
    EXPECT_EQ(route.IsOperational(), c.operational);
    snapshot.routes.push_back(route);
  }
  auto ids = [](const std::vector<ResolvedPolicyRoute>& routes) {
    std::vector<std::string> out;
    for (const ResolvedPolicyRoute& route : routes) out.push_back(route.id);
    return out;
  };
  EXPECT_EQ(ids(snapshot.DesiredRoutes()),
            (std::vector<std::string>{"valid ready permanent", "valid ready selected",
                                      "valid waiting requested", "valid inactive"}));
  EXPECT_EQ(ids(snapshot.OperationalRoutes()),
            (std::vector<std::string>{"valid ready permanent", "valid ready selected"}));
  EXPECT_EQ(snapshot.DesiredRoutes()[0], snapshot.routes[0]);
}

TEST(ResolvedPolicyTest, RouteDirection) {
  struct Case {
    std::string local;
    std::string src;
    std::string dst;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"A", "A", "A", "local"},   {"A", "A", "B", "outbound"}, {"A", "B", "A", "inbound"},
      {"A", "B", "C", "unknown"}, {"", "", "", "unknown"},     {"", "", "B", "unknown"},
      {"A", "a", "B", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + ":" + c.src + "->" + c.dst);
    ResolvedPolicySnapshot snapshot;
    snapshot.local_node_id = c.local;
    ResolvedPolicyRoute route = Route("r", c.src, c.dst);
    EXPECT_EQ(snapshot.RouteDirection(route), c.want);
    EXPECT_EQ(snapshot.IsSourceSide(route), c.want == "local" || c.want == "outbound");
    EXPECT_EQ(snapshot.IsDestinationSide(route), c.want == "local" || c.want == "inbound");
  }
}

TEST(ResolvedPolicyTest, PeerQueries) {
  ResolvedPolicySnapshot snapshot = Sample();
  ResolvedPeer duplicate = Peer("B");
  duplicate.endpoint = "second";
  snapshot.peers.push_back(duplicate);

  std::optional<ResolvedPeer> found = snapshot.PeerByID("B");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->endpoint, "192.0.2.1:51820");
  EXPECT_FALSE(snapshot.PeerByID("b").has_value());
  EXPECT_FALSE(snapshot.PeerByID("Z").has_value());

  std::vector<ResolvedPeer> desired = snapshot.DesiredPeers();
  ASSERT_EQ(desired.size(), 2u);
  EXPECT_EQ(desired[0].node_id, "B");
  EXPECT_EQ(desired[1].endpoint, "second");

  struct Case {
    std::string name;
    std::function<void(ResolvedPeer&)> change;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"up and configured", [](ResolvedPeer&) {}, true},
      {"offline does not count", [](ResolvedPeer& p) { p.online_state = "offline"; }, true},
      {"not configured", [](ResolvedPeer& p) { p.tunnel_configured = false; }, false},
      {"no address", [](ResolvedPeer& p) { p.address = base::Addr(); }, false},
      {"link down", [](ResolvedPeer& p) { p.link_state = "down"; }, false},
      {"link unknown", [](ResolvedPeer& p) { p.link_state = "unknown"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedPeer peer = Peer("X");
    c.change(peer);
    EXPECT_EQ(peer.IsUsable(), c.usable);
  }
}

TEST(ResolvedPolicyTest, SelectedTargetsAndLocalNetworks) {
  ResolvedPolicySnapshot snapshot = Sample();
  std::vector<Target> selected = snapshot.SelectedTargets();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].id, "t1");
  EXPECT_EQ(selected[1].id, "t3");
  EXPECT_EQ(selected[0], snapshot.targets[0]);

  std::vector<ResolvedLocalNetwork> networks = snapshot.DesiredLocalNetworks();
  ASSERT_EQ(networks.size(), 1u);
  EXPECT_EQ(networks[0].network_id, "n1");

  snapshot.selected_target_ids.clear();
  EXPECT_TRUE(snapshot.SelectedTargets().empty());
}

TEST(ResolvedPolicyTest, IntentFlags) {
  RouteIntent permanent{true, false, false};
  RouteIntent remote{false, false, true};
  EXPECT_FALSE(RouteIntent().Any());
  EXPECT_TRUE(remote.Any());
  EXPECT_EQ(permanent.Merge(remote), (RouteIntent{true, false, true}));
  EXPECT_EQ(RouteIntent({false, true, true}).PeerRequirement(),
            (PeerRequirement{false, true, true}));
  EXPECT_EQ(PeerRequirement({true, false, false}).Merge({false, true, false}),
            (PeerRequirement{true, true, false}));
  EXPECT_FALSE(PeerRequirement().Any());
}

TEST(ResolvedPolicyTest, CloneSharesNothing) {
  const ResolvedPolicySnapshot source = Sample();
  ResolvedPolicySnapshot clone = source.Clone();
  ASSERT_EQ(clone, source);

  clone.targets[0].eligible_sources.push_back({"user", "u"});
  clone.routes[0].src_prefixes.push_back(base::MustParsePrefix("10.0.0.0/8"));
  clone.routes[0].traffic_selector.source_ports[0].end = 99;
  clone.routes[0].suppressed_by_route_ids.clear();
  clone.routes[0].status_reason->message = "changed";
  clone.peers[0].requirement.remote_request = true;
  clone.selected_target_ids.clear();

  EXPECT_EQ(source, Sample());
}

}  // namespace
}  // namespace cv::connectivity
