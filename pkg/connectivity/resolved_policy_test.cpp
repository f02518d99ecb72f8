#include "pkg/connectivity/resolved_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
      {"a latency, then another peer's endpoint",
       [](ResolvedPolicySnapshot& s) {
         s.peers[0].latency = 99ms;
         s.peers[1].endpoint = "192.0.2.9:51820";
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
      const auto same = base.CompareContent(changed);
      EXPECT_EQ(same.equal_content, c.equal_content);
      EXPECT_EQ(same.equal_notification_content, c.equal_notification_content);
      // Every peer stamped as peer facts are: the stamps the first compare shares leave the
      // answers of the later ones as they were.
      for (ResolvedPolicySnapshot* s : {&base, &changed}) {
        const std::uint64_t first = PeerFactsStamp::New(s->peers.size());
        for (std::size_t i = 0; i < s->peers.size(); ++i) s->peers[i].facts_stamp.Set(first + i);
      }
      for (int round = 0; round < 2; ++round) {
        const auto shared = base.CompareContentSharingStamps(changed);
        EXPECT_EQ(shared.equal_content, c.equal_content);
        EXPECT_EQ(shared.equal_notification_content, c.equal_notification_content);
        const auto after = changed.CompareContent(base);
        EXPECT_EQ(after.equal_content, c.equal_content);
        EXPECT_EQ(after.equal_notification_content, c.equal_notification_content);
      }
    }
  }
}

TEST(ResolvedPolicyTest, PeerFactsStampsStayWithTheirRecord) {
  const std::uint64_t first = PeerFactsStamp::New(2);
  EXPECT_NE(first, 0u);
  EXPECT_GE(PeerFactsStamp::New(1), first + 2);
  ResolvedPeer peer = Peer("A");
  EXPECT_FALSE(peer.facts_stamp.IsSet());
  EXPECT_FALSE(peer.facts_stamp.Matches(ResolvedPeer{}.facts_stamp));  // unset ones never match
  peer.facts_stamp.Set(first);

  // A copy, which may be changed, holds none.
  const ResolvedPeer copy = peer;
  EXPECT_FALSE(copy.facts_stamp.IsSet());
  ResolvedPeer assigned = Peer("B");
  assigned.facts_stamp.Set(first + 1);
  assigned = peer;
  EXPECT_FALSE(assigned.facts_stamp.IsSet());
  EXPECT_EQ(assigned, peer);  // no content

  // A move takes it along and leaves none.
  ResolvedPeer moved = std::move(peer);
  EXPECT_EQ(moved.facts_stamp.value(), first);
  EXPECT_FALSE(peer.facts_stamp.IsSet());
  assigned = std::move(moved);
  EXPECT_EQ(assigned.facts_stamp.value(), first);
  EXPECT_FALSE(moved.facts_stamp.IsSet());
  std::vector<ResolvedPeer> list(1);
  list[0] = std::move(assigned);
  list.reserve(list.capacity() + 1);
  EXPECT_EQ(list[0].facts_stamp.value(), first);

  // Shared either way; none stays none.
  PeerFactsStamp none;
  PeerFactsStamp other;
  other.Set(first + 1);
  list[0].facts_stamp.ShareWith(other);
  EXPECT_TRUE(other.Matches(list[0].facts_stamp));
  none.ShareWith(other);
  EXPECT_TRUE(none.Matches(other));
  PeerFactsStamp a;
  PeerFactsStamp b;
  a.ShareWith(b);
  EXPECT_FALSE(a.IsSet() || b.IsSet());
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

// A snapshot whose records hold what a build writes: every route and target has a code.
ResolvedPolicySnapshot CodableSample() {
  ResolvedPolicySnapshot snapshot;
  snapshot.local_node_id = "A";
  const auto route = [](std::string id, std::string src, std::string dst, std::string hop,
                        std::string_view availability, std::string_view validity,
                        std::string_view state, std::optional<ConnectivityStatusReason> reason) {
    ResolvedPolicyRoute r;
    r.id = std::move(id);
    r.src_node_id = std::move(src);
    r.dst_node_id = std::move(dst);
    r.next_hop_peer_id = std::move(hop);
    r.availability = std::string(availability);
    r.policy_validity = std::string(validity);
    r.operational_state = std::string(state);
    r.status_reason = std::move(reason);
    return r;
  };
  snapshot.routes = {
      route("r1", "A", "B", "B", kConnectivityAvailabilityAvailable, kPolicyValidityValid,
            kRouteOperationalStateReady, std::nullopt),
      route("r2", "B", "A", "B", kConnectivityAvailabilityUnavailable, kPolicyValidityValid,
            kRouteOperationalStateWaitingForPeer, ConnectivityStatusReason{"peer_missing", "m1"}),
      route("r3", "A", "C", "C", kConnectivityAvailabilityBlocked, kPolicyValidityBlocked,
            kRouteOperationalStateInactive, ConnectivityStatusReason{"route_conflict", "m2"}),
  };
  snapshot.routes[0].active = true;
  snapshot.routes[0].intent.permanent_route = true;
  snapshot.routes[1].intent.remote_request = true;
  Target t1;
  t1.id = "t1";
  t1.availability = std::string(kConnectivityAvailabilityAvailable);
  t1.activation = std::string(kConnectivityActivationActive);
  Target t2;
  t2.id = "t2";
  t2.availability = std::string(kConnectivityAvailabilityUnavailable);
  t2.activation = std::string(kConnectivityActivationInactive);
  t2.status_reason = ConnectivityStatusReason{"route_conflict", "m2"};
  snapshot.targets = {t1, t2};
  return snapshot;
}

// Snapshots of one origin compare by the codes of their records exactly as by the records.
TEST(ResolvedPolicyTest, StatusCodesCompareAsRecords) {
  struct Case {
    std::string name;
    std::function<void(ResolvedPolicySnapshot&)> change;
    bool equal;
  };
  const ConnectivityStatusReason other_reason{"peer_unreachable", "m3"};
  const std::vector<Case> cases = {
      {"unchanged", [](ResolvedPolicySnapshot&) {}, true},
      {"route availability",
       [](ResolvedPolicySnapshot& s) {
         s.routes[0].availability = std::string(kConnectivityAvailabilityUnverified);
       },
       false},
      {"route availability outside the words",
       [](ResolvedPolicySnapshot& s) { s.routes[0].availability = "x"; }, false},
      {"route active", [](ResolvedPolicySnapshot& s) { s.routes[0].active = false; }, false},
      {"route next hop the other node",
       [](ResolvedPolicySnapshot& s) { s.routes[0].next_hop_peer_id = "A"; }, false},
      {"route next hop neither node",
       [](ResolvedPolicySnapshot& s) { s.routes[0].next_hop_peer_id = "C"; }, false},
      {"route intent permanent",
       [](ResolvedPolicySnapshot& s) { s.routes[0].intent.permanent_route = false; }, false},
      {"route intent selection",
       [](ResolvedPolicySnapshot& s) { s.routes[0].intent.local_selection = true; }, false},
      {"route intent request",
       [](ResolvedPolicySnapshot& s) { s.routes[1].intent.remote_request = false; }, false},
      {"route validity",
       [](ResolvedPolicySnapshot& s) {
         s.routes[2].policy_validity = std::string(kPolicyValidityUnverified);
       },
       false},
      {"route validity outside the words",
       [](ResolvedPolicySnapshot& s) { s.routes[2].policy_validity = "x"; }, false},
      {"route state",
       [](ResolvedPolicySnapshot& s) {
         s.routes[2].operational_state = std::string(kRouteOperationalStateReady);
       },
       false},
      {"route state outside the words",
       [](ResolvedPolicySnapshot& s) { s.routes[2].operational_state = "x"; }, false},
      {"route reason dropped", [](ResolvedPolicySnapshot& s) { s.routes[1].status_reason.reset(); },
       false},
      {"route reason added",
       [](ResolvedPolicySnapshot& s) {
         s.routes[0].status_reason = ConnectivityStatusReason{"peer_missing", "m1"};
       },
       false},
      {"route reason of another route",
       [](ResolvedPolicySnapshot& s) { s.routes[1].status_reason = s.routes[2].status_reason; },
       false},
      {"route reason first seen earlier",
       [&](ResolvedPolicySnapshot& s) { s.routes[0].status_reason = other_reason; }, false},
      {"route reason message",
       [](ResolvedPolicySnapshot& s) { s.routes[1].status_reason->message = "m9"; }, false},
      {"route blocked by", [](ResolvedPolicySnapshot& s) { s.routes[0].blocked_by = {"r3"}; },
       false},
      {"route suppressors",
       [](ResolvedPolicySnapshot& s) { s.routes[0].suppressed_by_route_ids = {"r3"}; }, false},
      {"route suppression cause",
       [](ResolvedPolicySnapshot& s) {
         s.routes[0].suppression_cause = std::string(kRouteSuppressionCauseFallbackElection);
       },
       false},
      {"target availability",
       [](ResolvedPolicySnapshot& s) {
         s.targets[0].availability = std::string(kConnectivityAvailabilityBlocked);
       },
       false},
      {"target activation",
       [](ResolvedPolicySnapshot& s) {
         s.targets[0].activation = std::string(kConnectivityActivationPartial);
       },
       false},
      {"target activation outside the words",
       [](ResolvedPolicySnapshot& s) { s.targets[0].activation = "x"; }, false},
      {"target reason",
       [&](ResolvedPolicySnapshot& s) { s.targets[1].status_reason = other_reason; }, false},
      {"one route fewer", [](ResolvedPolicySnapshot& s) { s.routes.pop_back(); }, false},
  };
  const auto policy = std::make_shared<const int>(0);
  // The codes of every record as it stands, or none; the targets' first, so that the reasons
  // come in another order than with the routes' first.
  const auto with_origin = [&](ResolvedPolicySnapshot s, bool coded, bool targets_first) {
    BuildStatusCodes codes;
    const auto add_targets = [&] {
      for (const Target& target : s.targets) codes.AddTarget(target);
    };
    if (coded && targets_first) add_targets();
    for (const ResolvedPolicyRoute& route : s.routes) {
      if (coded) codes.AddRoute(route);
    }
    if (coded && !targets_first) add_targets();
    s.origin = PolicyOrigin(policy, std::move(codes));
    return s;
  };
  for (const Case& c : cases) {
    for (bool base_coded : {false, true}) {
      for (bool changed_coded : {false, true}) {
        SCOPED_TRACE(c.name + (base_coded ? " coded" : "") + (changed_coded ? " to coded" : ""));
        ResolvedPolicySnapshot changed = CodableSample();
        c.change(changed);
        const ResolvedPolicySnapshot a = with_origin(CodableSample(), base_coded, false);
        const ResolvedPolicySnapshot b = with_origin(std::move(changed), changed_coded, true);
        EXPECT_EQ(a.EqualContent(b), c.equal);
        EXPECT_EQ(b.EqualContent(a), c.equal);
        EXPECT_EQ(a.EqualNotificationContent(b), c.equal);
        EXPECT_EQ(b.EqualNotificationContent(a), c.equal);
      }
    }
  }
}

TEST(ResolvedPolicyTest, StatusCodes) {
  ResolvedPolicySnapshot sample = CodableSample();
  BuildStatusCodes codes;
  for (const ResolvedPolicyRoute& route : sample.routes) codes.AddRoute(route);
  for (const Target& target : sample.targets) codes.AddTarget(target);
  ASSERT_EQ(codes.routes().size(), 3u);
  ASSERT_EQ(codes.targets().size(), 2u);
  for (std::uint32_t code : codes.routes()) EXPECT_NE(code, BuildStatusCodes::kUncoded);
  for (std::uint32_t code : codes.targets()) EXPECT_NE(code, BuildStatusCodes::kUncoded);
  // One entry per distinct reason, in the order first seen.
  EXPECT_EQ(codes.reasons(), (std::vector<ConnectivityStatusReason>{{"peer_missing", "m1"},
                                                                    {"route_conflict", "m2"}}));
  codes.ForgetRoute(1);
  EXPECT_EQ(codes.routes()[1], BuildStatusCodes::kUncoded);

  // Past the distinct reasons a code holds, records are compared in full.
  ResolvedPolicyRoute route = sample.routes[0];
  for (int i = 0; i < 20; ++i) {
    route.status_reason = ConnectivityStatusReason{"c", std::to_string(i)};
    codes.AddRoute(route);
  }
  EXPECT_EQ(codes.reasons().size(), 15u);
  EXPECT_NE(codes.routes()[3 + 12], BuildStatusCodes::kUncoded);
  EXPECT_EQ(codes.routes()[3 + 13], BuildStatusCodes::kUncoded);
  route.status_reason = ConnectivityStatusReason{"c", "0"};
  codes.AddRoute(route);
  EXPECT_NE(codes.routes().back(), BuildStatusCodes::kUncoded);

  // Copies of an origin drop the codes with it; moves carry them.
  const auto policy = std::make_shared<const int>(0);
  PolicyOrigin origin(policy, codes);
  EXPECT_EQ(origin.codes().routes().size(), codes.routes().size());
  EXPECT_TRUE(PolicyOrigin(origin).codes().routes().empty());
  PolicyOrigin moved = std::move(origin);
  EXPECT_EQ(moved.codes().routes().size(), codes.routes().size());
  moved.Reset();
  EXPECT_TRUE(moved.codes().routes().empty());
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
