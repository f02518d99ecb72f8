#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/effective_builder_testing.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using testing::EffectiveBuilderAccess;

PolicyRoute ConflictRoute(std::string id, std::string src, std::string dst, std::string prefix,
                          TargetID target, std::string_view cls) {
  PolicyRoute r;
  r.dst = {"net", id};  // a destination of its own, so that no two routes are alternatives
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.dst_prefixes = {*base::ParsePrefix(prefix)};
  r.target_id = std::move(target);
  r.connectivity_class = std::string(cls);
  r.availability = std::string(model::kConnectivityAvailabilityAvailable);
  return r;
}

PolicyRoute Permanent(std::string id, std::string via, std::string prefix, TargetID target) {
  return ConflictRoute(std::move(id), "a", std::move(via), std::move(prefix), std::move(target),
                       model::kConnectivityClassPermanent);
}

PolicyRoute Selectable(std::string id, std::string via, std::string prefix, TargetID target) {
  return ConflictRoute(std::move(id), "a", std::move(via), std::move(prefix), std::move(target),
                       model::kConnectivityClassSelectable);
}

ResolvedPeer ConflictPeer(std::string id) {
  ResolvedPeer p;
  p.node_id = std::move(id);
  p.address = *base::ParseAddr("100.64.0.8");
  p.tunnel_configured = true;
  p.link_state = std::string(model::kPeerLinkStateUp);
  return p;
}

const TargetID kT1 = "AAAAAAAAAAAAAAAA";
const TargetID kT2 = "BBBBBBBBBBBBBBBB";
const TargetID kT3 = "CCCCCCCCCCCCCCCC";

struct RouteOutcome {
  bool active = false;
  std::vector<RouteID> blocked_by;
  friend bool operator==(const RouteOutcome&, const RouteOutcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const RouteOutcome& o) {
  os << (o.active ? "active" : "inactive") << " blocked by [";
  for (const RouteID& id : o.blocked_by) os << id << " ";
  return os << "]";
}

TEST(BuilderConflictsTest, Activation) {
  struct Case {
    const char* name;
    std::vector<PolicyRoute> routes;
    std::vector<TargetID> selections;
    std::vector<msg::ActiveTarget> requests;
    std::map<RouteID, RouteOutcome> want;
    std::vector<std::string> want_codes;
  };
  const Case cases[] = {
      {"two permanent /16 routes through different peers block each other",
       {Permanent("p1", "A", "10.1.0.0/16", kT1), Permanent("p2", "B", "10.1.0.0/16", kT2)},
       {},
       {},
       {{"p1", {false, {"p2"}}}, {"p2", {false, {"p1"}}}},
       {"route_conflict", "route_conflict"}},
      {"a selected /16 is blocked by a permanent /16 and then displaces nothing; a /24 is not",
       {Permanent("p1", "A", "10.1.0.0/16", kT1), Selectable("s16", "B", "10.1.0.0/16", kT2),
        Selectable("s24", "B", "10.1.2.0/24", kT3)},
       {kT2, kT3},
       {},
       {{"p1", {true, {}}}, {"s16", {false, {"p1"}}}, {"s24", {true, {}}}},
       {"route_conflict"}},
      {"permanent routes blocked by each other block no selection",
       {Permanent("p1", "A", "10.1.0.0/16", kT1), Permanent("p2", "B", "10.1.0.0/16", kT1),
        Selectable("s", "C", "10.1.0.0/16", kT2)},
       {kT2},
       {},
       {{"p1", {false, {"p2"}}}, {"p2", {false, {"p1"}}}, {"s", {true, {}}}},
       {"route_conflict", "route_conflict"}},
      {"overlapping selections: the later one wins",
       {Selectable("s1", "A", "10.2.0.0/16", kT1), Selectable("s2", "B", "10.2.5.0/24", kT2)},
       {kT1, kT2},
       {},
       {{"s1", {false, {"s2"}}}, {"s2", {true, {}}}},
       {"route_conflict"}},
      {"no conflict within a target, through one peer, or for routes ending here",
       {Selectable("s1", "A", "10.3.0.0/16", kT1), Selectable("s2", "B", "10.3.1.0/24", kT1),
        Selectable("s3", "A", "10.3.2.0/24", kT2),
        ConflictRoute("d", "x", "a", "10.3.0.0/16", kT3, model::kConnectivityClassSelectable)},
       {kT1, kT2},
       {{"x", "a", kT3}},
       {{"s1", {true, {}}}, {"s2", {true, {}}}, {"s3", {true, {}}}, {"d", {true, {}}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveBuilder b("a");
    CompiledPolicy policy;
    policy.routes = c.routes;
    for (const TargetID& id : {kT1, kT2, kT3}) {
      model::Target t;
      t.id = id;
      policy.targets.push_back(t);
    }
    b.AdoptPolicy(policy);
    for (const char* peer : {"A", "B", "C", "x"})
      EffectiveBuilderAccess::Peers(b).Put(ConflictPeer(peer));
    b.AddPermanentIntents();
    b.ValidateSourceSelections(c.selections);
    b.ValidateDestinationRequests(c.requests);
    b.ResolveFallbackIntents();
    b.PrepareRoutes();
    b.ResolveRouteActivation();
    std::map<RouteID, RouteOutcome> got;
    for (const PolicyRoute& r : b.policy_routes()) got[r.id] = {r.active, r.blocked_by};
    EXPECT_EQ(got, c.want);
    std::vector<std::string> codes;
    for (const Diagnostic& d : b.diagnostics()) codes.push_back(d.code);
    EXPECT_EQ(codes, c.want_codes);
  }
}

TEST(BuilderConflictsTest, ConflictDiagnosticNamesTheBlockers) {
  EffectiveBuilder b("a");
  CompiledPolicy policy;
  policy.routes = {Permanent("p1", "A", "10.1.0.0/16", kT1),
                   Permanent("p2", "B", "10.1.0.5/16", kT1),
                   Permanent("p3", "C", "10.1.0.0/16", kT1)};
  b.AdoptPolicy(policy);
  for (const char* peer : {"A", "B", "C"}) EffectiveBuilderAccess::Peers(b).Put(ConflictPeer(peer));
  b.AddPermanentIntents();
  b.ResolveFallbackIntents();
  b.PrepareRoutes();
  b.ResolveRouteActivation();
  ASSERT_FALSE(b.diagnostics().empty());
  EXPECT_EQ(b.diagnostics()[0].message, "route \"p1\" conflicts with p2,p3");
  EXPECT_EQ(b.policy_routes()[1].availability, model::kConnectivityAvailabilityBlocked);
  EXPECT_EQ(b.suppressions().suppressed_by().at("p2"), (std::vector<RouteID>{"p1", "p3"}));
}

struct StatusCase {
  const char* name;
  std::vector<PolicyRoute> routes;
  std::vector<TargetID> selections;
  std::vector<msg::ActiveTarget> requests;
  std::vector<std::string> down_peers;     // known but not usable
  std::vector<std::string> missing_peers;  // not in the peer facts
  // Target -> "availability/activation/reason code" ("-" for no reason).
  std::map<TargetID, std::string> want_targets;
  std::vector<TargetID> want_selected;  // none when empty
  std::vector<msg::ActiveTarget> want_reported_src;
  std::vector<msg::ActiveTarget> want_reported_dst;
  std::vector<Diagnostic> want_state_diagnostics;  // of BuildState only
};

TEST(BuilderConflictsTest, TargetStatusAndState) {
  const auto q = [](const TargetID& id) { return "\"" + id + "\""; };
  const StatusCase cases[] = {
      {"the earlier of two overlapping selections is dropped with its preferred peer",
       {Selectable("s1", "A", "10.2.0.0/16", kT1), Selectable("s2", "B", "10.2.5.0/24", kT2)},
       {kT1, kT2},
       {},
       {},
       {},
       {{kT1, "blocked/inactive/route_conflict"},
        {kT2, "available/active/-"},
        {kT3, "unverified/inactive/target_unverified"}},
       {kT2},
       {{"a", "B", kT2}},
       {},
       {{"source_target_blocked", "selected target " + q(kT1) + " is blocked"}}},
      {"a selection waiting for an unreachable peer stays and is reported",
       {Selectable("s1", "A", "10.2.0.0/16", kT1)},
       {kT1},
       {},
       {"A"},
       {},
       {{kT1, "unavailable/inactive/peer_unreachable"},
        {kT2, "unverified/inactive/target_unverified"},
        {kT3, "unverified/inactive/target_unverified"}},
       {kT1},
       {{"a", "A", kT1}},
       {},
       {{"source_target_unavailable",
         "selected target " + q(kT1) + " is retained but currently unavailable"}}},
      {"a missing peer, an unselected target, half of a target active",
       {Selectable("s1", "A", "10.2.0.0/16", kT1), Selectable("u", "C", "10.9.0.0/16", kT2),
        Selectable("h1", "A", "10.3.0.0/16", kT3), Selectable("h2", "B", "10.4.0.0/16", kT3)},
       {kT1, kT3},
       {},
       {},
       {"A"},
       {{kT1, "unavailable/inactive/peer_missing"},
        {kT2, "available/inactive/-"},
        {kT3, "available/partial/peer_missing"}},
       {kT1, kT3},
       {{"a", "A", kT1}, {"a", "A", kT3}, {"a", "B", kT3}},
       {},
       {{"source_target_unavailable",
         "selected target " + q(kT1) + " is retained but currently unavailable"},
        {"source_target_partial", "selected target " + q(kT3) + " is partially active"}}},
      {"a request from an unusable source node is not reported",
       {ConflictRoute("d", "x", "a", "10.5.0.0/16", kT1, model::kConnectivityClassSelectable),
        ConflictRoute("e", "y", "a", "10.6.0.0/16", kT2, model::kConnectivityClassSelectable)},
       {},
       {{"x", "a", kT1}, {"y", "a", kT2}},
       {"x"},
       {},
       {{kT1, "unavailable/inactive/peer_unreachable"},
        {kT2, "available/active/-"},
        {kT3, "unverified/inactive/target_unverified"}},
       {},
       {},
       {{"y", "a", kT2}},
       {{"dst_route_unavailable",
         "requested target " + q(kT1) + " has an unavailable destination route"}}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveBuilder b("a");
    CompiledPolicy policy;
    policy.routes = c.routes;
    for (const TargetID& id : {kT1, kT2, kT3}) {
      model::Target t;
      t.id = id;
      policy.targets.push_back(t);
    }
    b.AdoptPolicy(policy);
    for (const char* peer : {"A", "B", "C", "x", "y"})
      EffectiveBuilderAccess::Peers(b).Put(ConflictPeer(peer));
    for (const std::string& peer : c.down_peers) {
      ResolvedPeer down = b.peers().at(peer);
      down.link_state = "down";
      EffectiveBuilderAccess::Peers(b).Put(std::move(down));
    }
    for (const std::string& peer : c.missing_peers) EffectiveBuilderAccess::Peers(b).Erase(peer);
    PreferredSourcePeers preferred;
    for (const TargetID& id : c.selections) preferred[id] = "A";
    b.SetPreferredSourcePeers(std::move(preferred));
    b.AddPermanentIntents();
    b.ValidateSourceSelections(c.selections);
    b.ValidateDestinationRequests(c.requests);
    b.ResolveFallbackIntents();
    b.PrepareRoutes();
    b.ResolveRouteActivation();
    b.SummarizeTargets();
    const std::size_t before = b.diagnostics().size();
    const State state = b.BuildState(c.requests);  // present, possibly empty

    std::map<TargetID, std::string> targets;
    for (const model::Target& t : b.policy().targets) {
      targets[t.id] = t.availability + "/" + t.activation + "/" +
                      (t.status_reason ? t.status_reason->code : "-");
    }
    EXPECT_EQ(targets, c.want_targets);
    EXPECT_EQ(state.selected_target_ids.value_or(std::vector<TargetID>{}), c.want_selected);
    EXPECT_EQ(state.selected_target_ids.has_value(), !c.want_selected.empty());
    std::vector<TargetID> with_peer;
    for (const auto& [id, peer] : state.preferred_source_peers) with_peer.push_back(id);
    EXPECT_EQ(with_peer, c.want_selected);
    EXPECT_EQ(state.reported_connectivity.src_targets, c.want_reported_src);
    EXPECT_EQ(state.reported_connectivity.dst_targets, c.want_reported_dst);
    EXPECT_EQ(state.requested_connectivity.dst_targets.value_or(std::vector<msg::ActiveTarget>{}),
              c.requests);
    const std::vector<Diagnostic> state_diagnostics(b.diagnostics().begin() + before,
                                                    b.diagnostics().end());
    EXPECT_EQ(state_diagnostics, c.want_state_diagnostics);
    // The snapshot's diagnostics hold them all, sorted.
    for (const Diagnostic& d : state_diagnostics) {
      EXPECT_NE(std::find(b.policy().diagnostics.begin(), b.policy().diagnostics.end(), d),
                b.policy().diagnostics.end());
    }
  }
}

TEST(BuilderConflictsTest, EmptyBuildLeavesEmptyState) {
  EffectiveBuilder b("a");
  b.AdoptPolicy(CompiledPolicy{});
  const State state = b.BuildState(std::nullopt);
  EXPECT_FALSE(state.selected_target_ids.has_value());
  EXPECT_TRUE(state.preferred_source_peers.empty());
  EXPECT_FALSE(state.requested_connectivity.dst_targets.has_value());
  EXPECT_EQ(state.reported_connectivity.src_targets, std::vector<msg::ActiveTarget>{});
  EXPECT_EQ(state.reported_connectivity.dst_targets, std::vector<msg::ActiveTarget>{});
}

}  // namespace
}  // namespace cv::component::connectivity

namespace cv::component::connectivity {
namespace {

// The conflict rules pair by pair, as written: the reference for the indexed resolution.
class PairwiseConflicts {
 public:
  explicit PairwiseConflicts(const EffectiveBuilder& b) : b_(b) {}

  std::map<RouteID, std::vector<RouteID>> Resolve(std::vector<RouteIntentEntry> selected) const {
    std::map<RouteID, std::vector<RouteID>> blocked;
    const auto add = [&](const RouteID& route, const RouteID& blocker) {
      std::vector<RouteID>& list = blocked[route];
      if (std::find(list.begin(), list.end(), blocker) == list.end()) list.push_back(blocker);
      std::sort(list.begin(), list.end());
    };
    std::vector<RouteIntentEntry> permanent;
    std::vector<RouteIntentEntry> others;
    for (const RouteIntentEntry& e : selected) {
      (e.kind == kRouteIntentKindPermanent ? permanent : others).push_back(e);
    }
    for (std::size_t i = 0; i < permanent.size(); ++i) {
      for (std::size_t j = i + 1; j < permanent.size(); ++j) {
        if (!Share(permanent[i].route_id, permanent[j].route_id)) continue;
        add(permanent[i].route_id, permanent[j].route_id);
        add(permanent[j].route_id, permanent[i].route_id);
      }
    }
    std::vector<RouteID> active;
    for (const RouteIntentEntry& p : permanent) {
      if (!blocked.contains(p.route_id)) active.push_back(p.route_id);
    }
    for (const RouteIntentEntry& o : others) {
      for (const RouteID& p : active) {
        if (Share(o.route_id, p)) add(o.route_id, p);
      }
    }
    std::sort(others.begin(), others.end(),
              [](const auto& x, const auto& y) { return CompareRouteIntents(x, y) < 0; });
    std::vector<RouteID> accepted;
    for (const RouteIntentEntry& o : others) {
      if (blocked.contains(o.route_id)) continue;
      std::erase_if(accepted, [&](const RouteID& a) {
        if (!Overlap(o.route_id, a)) return false;
        add(a, o.route_id);
        return true;
      });
      accepted.push_back(o.route_id);
    }
    return blocked;
  }

 private:
  const PolicyRoute& R(const RouteID& id) const { return *b_.RouteByID(id); }

  bool Eligible(const RouteID& x, const RouteID& y) const {
    if (x == y) return false;
    const PolicyRoute& a = R(x);
    const PolicyRoute& c = R(y);
    if (a.src_node_id != b_.local_node_id() || c.src_node_id != b_.local_node_id()) return false;
    const std::string& ha = b_.NextHopNode(a);
    const std::string& hc = b_.NextHopNode(c);
    return !ha.empty() && !hc.empty() && ha != hc && FallbackKey(a) != FallbackKey(c);
  }

  static std::vector<base::Prefix> Forms(const PolicyRoute& r) {
    std::vector<base::Prefix> out;
    for (const base::Prefix& p : r.dst_prefixes) {
      if (p.IsValid()) out.push_back(p.Masked());
    }
    return out;
  }

  bool Share(const RouteID& x, const RouteID& y) const {
    if (!Eligible(x, y)) return false;
    for (const base::Prefix& p : Forms(R(x))) {
      for (const base::Prefix& q : Forms(R(y))) {
        if (p == q) return true;
      }
    }
    return false;
  }

  bool Overlap(const RouteID& x, const RouteID& y) const {
    if (!Eligible(x, y)) return false;
    const PolicyRoute& a = R(x);
    const PolicyRoute& c = R(y);
    if (a.connectivity_class != model::kConnectivityClassSelectable ||
        c.connectivity_class != model::kConnectivityClassSelectable || a.target_id.empty() ||
        c.target_id.empty() || a.target_id == c.target_id) {
      return false;
    }
    for (const base::Prefix& p : Forms(a)) {
      for (const base::Prefix& q : Forms(c)) {
        if (p.Addr().Is4() == q.Addr().Is4() && (p.Contains(q.Addr()) || q.Contains(p.Addr()))) {
          return true;
        }
      }
    }
    return false;
  }

  const EffectiveBuilder& b_;
};

TEST(BuilderConflictsTest, IndexedResolutionMatchesThePairwiseRules) {
  std::mt19937 random(11);
  const auto pick = [&](auto& list) -> const auto& { return list[random() % std::size(list)]; };
  const char* const prefixes[] = {"10.0.0.0/8",  "10.1.0.0/16",  "10.1.0.0/16",
                                  "10.1.2.0/24", "10.1.2.7/24",  "10.1.2.9/32",
                                  "10.2.0.0/16", "0.0.0.0/0",    "fd00::/8",
                                  "fd00:1::/32", "fd00:1::5/64", "::ffff:10.1.0.0/112"};
  const char* const hops[] = {"A", "B", "C", "a", ""};
  const TargetID targets[] = {kT1, kT2, kT3, ""};
  const std::string_view kinds[] = {kRouteIntentKindPermanent, kRouteIntentKindSource,
                                    kRouteIntentKindDestination};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    CompiledPolicy policy;
    const int count = 2 + static_cast<int>(random() % 14);
    for (int i = 0; i < count; ++i) {
      PolicyRoute r;
      r.id = "r" + std::to_string(i);
      r.src_node_id = random() % 5 == 0 ? "x" : "a";
      r.dst_node_id = pick(hops);
      r.src = {"node", r.src_node_id};
      r.dst = {"net", "d" + std::to_string(random() % 3)};  // alternatives now and then
      for (int n = 1 + static_cast<int>(random() % 2); n > 0; --n) {
        r.dst_prefixes.push_back(*base::ParsePrefix(pick(prefixes)));
      }
      r.target_id = pick(targets);
      r.connectivity_class = std::string(random() % 3 == 0 ? model::kConnectivityClassPermanent
                                                           : model::kConnectivityClassSelectable);
      policy.routes.push_back(std::move(r));
    }
    EffectiveBuilder b("a");
    b.AdoptPolicy(policy);
    std::vector<RouteIntentEntry> selected;
    for (const PolicyRoute& r : b.policy_routes()) {
      selected.push_back({.route_id = r.id,
                          .target_id = r.target_id,
                          .kind = std::string(pick(kinds)),
                          .priority = static_cast<int>(random() % 4),
                          .order = static_cast<int>(random() % 4)});
    }
    std::sort(selected.begin(), selected.end(),
              [](const auto& x, const auto& y) { return CompareRouteIntents(x, y) < 0; });
    const auto indexed = b.ResolveConflicts(selected);
    const std::map<RouteID, std::vector<RouteID>> got(indexed.begin(), indexed.end());
    EXPECT_EQ(got, PairwiseConflicts(b).Resolve(selected));
    // The elections hand over their winners by fallback path, not in the route intent order.
    std::mt19937 shuffle_random(round);
    std::shuffle(selected.begin(), selected.end(), shuffle_random);
    const auto from_shuffled = b.ResolveConflicts(selected);
    const std::map<RouteID, std::vector<RouteID>> shuffled(from_shuffled.begin(),
                                                           from_shuffled.end());
    EXPECT_EQ(shuffled, got);
  }
}

}  // namespace
}  // namespace cv::component::connectivity
