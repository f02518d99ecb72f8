#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "base/netip.h"
#include "base/time.h"
#include "pkg/runtime/component/connectivity/builder.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using std::chrono::milliseconds;
using std::chrono::seconds;

const TargetID kOffice = "AAAAAAAAAAAAAAAA";
const TargetID kInbound = "BBBBBBBBBBBBBBBB";
const TargetID kAlways = "CCCCCCCCCCCCCCCC";

// A route of the build tests: from src to dst, to a destination of its own unless it is one of
// the office's alternatives (which differ only in the peer they run through).
PolicyRoute BuildRoute(std::string id, std::string src, std::string dst, TargetID target,
                       std::string_view cls, std::string prefix) {
  PolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.src = {"node", r.src_node_id};
  r.dst = {"net", target};
  r.dst_prefixes = {*base::ParsePrefix(prefix)};
  r.target_id = std::move(target);
  r.connectivity_class = std::string(cls);
  r.availability = std::string(model::kConnectivityAvailabilityAvailable);
  return r;
}

// The office through peer A or B, a permanent route through P, and a route that x may ask for.
std::shared_ptr<const IndexedPolicy> BuildPolicy() {
  CompiledPolicy policy;
  policy.routes = {
      BuildRoute("ra", "a", "A", kOffice, model::kConnectivityClassSelectable, "10.1.0.0/24"),
      BuildRoute("rb", "a", "B", kOffice, model::kConnectivityClassSelectable, "10.1.0.0/24"),
      BuildRoute("rp", "a", "P", kAlways, model::kConnectivityClassPermanent, "10.2.0.0/24"),
      BuildRoute("rx", "x", "a", kInbound, model::kConnectivityClassSelectable, "10.3.0.0/24"),
  };
  for (const TargetID& id : {kOffice, kInbound, kAlways}) {
    model::Target t;
    t.id = id;
    policy.targets.push_back(t);
  }
  policy.diagnostics = {{"z_code", "later"}, {"a_code", "first"}, {"z_code", "later"}};
  return IndexPolicy(std::move(policy));
}

ResolvedPeer LivePeer(std::string id, base::Duration latency) {
  ResolvedPeer p;
  p.node_id = std::move(id);
  p.address = *base::ParseAddr("100.64.0.9");
  p.tunnel_configured = true;
  p.online_state = std::string(model::kPeerOnlineStateOnline);
  p.link_state = std::string(model::kPeerLinkStateUp);
  p.latency = latency;
  return p;
}

EffectiveStateInput BuildInput(base::Time now, base::Duration latency_a, base::Duration latency_b) {
  EffectiveStateInput in;
  in.policy = BuildPolicy();
  in.manifest_generation = 2;
  in.intent_generation = 3;
  in.peer_facts_generation = 4;
  in.local_address = *base::ParseAddr("100.64.0.1");
  in.peers = {LivePeer("A", latency_a), LivePeer("B", latency_b), LivePeer("P", milliseconds(1)),
              LivePeer("x", milliseconds(1))};
  in.now = now;
  return in;
}

const std::vector<TargetID> kSelection = {kOffice};

std::vector<std::string> States(const model::ResolvedPolicySnapshot& s) {
  std::vector<std::string> out;
  for (const model::ResolvedPolicyRoute& r : s.routes)
    out.push_back(r.id + " " + r.operational_state);
  return out;
}

TEST(BuildTest, BuilderFromInput) {
  base::ManualClock clock;
  EffectiveStateInput in = BuildInput(clock.Now(), milliseconds(5), milliseconds(6));
  ResolvedPeer later_a = LivePeer("A ", milliseconds(7));
  later_a.requirement.local_selection = true;
  in.peers.push_back(later_a);
  in.peers.push_back(LivePeer("  ", milliseconds(8)));
  in.peer_diagnostics = {{"peer_code", "b"}, {"peer_code", "a"}};
  in.preferred_source_peers = {{kOffice, " B "}, {kInbound, "  "}};
  in.fallback_selections = {{"path", {"A", "B", clock.Now()}}};

  EffectiveBuilder b = NewEffectiveBuilderWithInput(" a\t", in);
  EXPECT_EQ(b.local_node_id(), "a");
  EXPECT_EQ(b.policy().local_node_id, "a");
  ASSERT_EQ(b.policy_routes().size(), in.policy->policy.routes.size());
  for (std::size_t i = 0; i < b.policy_routes().size(); ++i) {
    EXPECT_EQ(static_cast<const PolicyRoute&>(b.policy_routes()[i]), in.policy->policy.routes[i]);
  }
  EXPECT_TRUE(b.policy().routes.empty());
  // The policy's own diagnostics normalised, then the peers' as given.
  const std::vector<Diagnostic> want_diagnostics = {
      {"a_code", "first"}, {"z_code", "later"}, {"peer_code", "b"}, {"peer_code", "a"}};
  EXPECT_EQ(b.policy().diagnostics, want_diagnostics);
  ASSERT_EQ(b.peers().size(), 4u);
  EXPECT_EQ(b.peers().at("A").latency, milliseconds(7));  // the later of one id
  EXPECT_FALSE(b.peers().at("A").requirement.Any());
  EXPECT_EQ(b.preferred_source_peers(), (PreferredSourcePeers{{kOffice, "B"}}));
  EXPECT_EQ(b.fallback_selections().selections(), in.fallback_selections);
  EXPECT_EQ(b.fallback_selections().now(), clock.Now());
  EXPECT_EQ(b.stamp().local_address, in.local_address);
  EXPECT_EQ(b.stamp().manifest_generation, 2u);
  EXPECT_EQ(b.stamp().intent_generation, 3u);
  EXPECT_EQ(b.stamp().peer_facts_generation, 4u);
  EXPECT_EQ(b.positions().RoutesByID().size(), 4u);
  EXPECT_EQ(b.positions().TargetsByID().size(), 3u);

  // A zero reading stands for the system's time; no policy for an empty one.
  EffectiveStateInput bare;
  const base::Time before = base::Time::Now();
  EffectiveBuilder zero = NewEffectiveBuilderWithInput("a", bare);
  EXPECT_FALSE(zero.fallback_selections().now().IsZero());
  EXPECT_GE(zero.fallback_selections().now(), before);
  EXPECT_TRUE(zero.policy_routes().empty());
  EXPECT_EQ(zero.policy().local_node_id, "a");
}

// Two routes with one id: the id stands for the later route, so both carry its intents.
TEST(BuildTest, RoutesSharingAnIDCarryTheLaterRoutesIntent) {
  CompiledPolicy policy;
  policy.routes = {
      BuildRoute("rp", "a", "P", kAlways, model::kConnectivityClassPermanent, "10.2.0.0/24"),
      BuildRoute("rp", "a", "Q", kOffice, model::kConnectivityClassSelectable, "10.5.0.0/24"),
  };
  for (const TargetID& id : {kOffice, kAlways}) {
    model::Target t;
    t.id = id;
    policy.targets.push_back(t);
  }
  EffectiveStateInput in;
  in.policy = IndexPolicy(std::move(policy));
  in.peers = {LivePeer("P", milliseconds(1)), LivePeer("Q", milliseconds(1))};
  in.now = base::ManualClock().Now();
  const std::vector<TargetID> selected = {kOffice};
  const EffectiveStateResult result = BuildEffectiveStateWithInput("a", selected, {}, in);

  model::RouteIntent want;
  want.permanent_route = true;
  want.local_selection = true;
  const std::vector<model::ResolvedPolicyRoute>& routes = result.snapshot.routes;
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].intent, want);
  EXPECT_EQ(routes[1].intent, want);
  // Only the later route stood in the elections.
  EXPECT_EQ(routes[0].operational_state, model::kRouteOperationalStateInactive);
  EXPECT_EQ(routes[1].operational_state, model::kRouteOperationalStateReady);
  ASSERT_EQ(result.snapshot.peers.size(), 2u);
  for (const ResolvedPeer& peer : result.snapshot.peers) {
    SCOPED_TRACE(peer.node_id);
    EXPECT_EQ(peer.requirement, want.PeerRequirement());
  }
}

TEST(BuildTest, WholeBuild) {
  base::ManualClock clock;
  const EffectiveStateInput in = BuildInput(clock.Now(), milliseconds(50), milliseconds(44));
  const EffectiveStateInput before = in;
  const std::vector<TargetID> selection = {kOffice, "not a target id"};
  const msg::NullableList<msg::ActiveTarget> requests =
      std::vector<msg::ActiveTarget>{{" x ", "a", kInbound}, {"x", "other", "bad id"}};

  const EffectiveStateResult r = BuildEffectiveStateWithInput("a", selection, requests, in);

  // The inputs are left as they were.
  EXPECT_EQ(in.policy->policy, before.policy->policy);
  EXPECT_EQ(in.peers, before.peers);
  EXPECT_EQ(in.fallback_selections, before.fallback_selections);
  // A snapshot given as storage lends only its memory: fewer and more routes and targets than
  // the policy's, every field left over.
  for (std::size_t count : {std::size_t{1}, std::size_t{6}}) {
    model::ResolvedPolicySnapshot storage;
    storage.targets.resize(count);
    for (model::Target& left : storage.targets) {
      left.id = "left over";
      left.eligible_source_names[{"node", "x"}] = "x";
      left.availability = "x";
      left.status_reason = model::ConnectivityStatusReason{"x", "x"};
    }
    storage.routes.resize(count);
    storage.peers.resize(count);
    storage.diagnostics.resize(count);
    for (model::ResolvedPolicyRoute& left : storage.routes) {
      left.id = "left over";
      left.blocked_by = {"x"};
      left.active = true;
      left.next_hop_peer_id = "x";
      left.intent.remote_request = true;
      left.policy_validity = "x";
      left.operational_state = "x";
      left.status_reason = model::ConnectivityStatusReason{"x", "x"};
      left.suppressed_by_route_ids = {"x"};
      left.suppression_cause = "x";
    }
    EXPECT_EQ(
        BuildEffectiveStateWithInput("a", selection, requests, in, std::move(storage)).snapshot,
        r.snapshot);
  }

  // The state keeps the accepted selection and the requests as received (trimmed).
  EXPECT_EQ(r.state.selected_target_ids, kSelection);
  const std::vector<msg::ActiveTarget> want_requests = {{"x", "a", kInbound},
                                                        {"x", "other", "bad id"}};
  EXPECT_EQ(r.state.requested_connectivity.dst_targets, want_requests);

  // B is faster, so it carries the office from the first election on; A's route has no
  // effective intent, so A is not required.
  const model::ResolvedPolicySnapshot& s = r.snapshot;
  EXPECT_EQ(States(s),
            (std::vector<std::string>{"ra inactive", "rb ready", "rp ready", "rx ready"}));
  EXPECT_EQ(s.routes[0].suppressed_by_route_ids, std::vector<RouteID>{"rb"});
  EXPECT_EQ(s.routes[0].suppression_cause, model::kRouteSuppressionCauseFallbackElection);
  EXPECT_FALSE(s.routes[0].intent.Any());
  EXPECT_TRUE(s.routes[1].active);
  std::vector<std::string> required;
  for (const ResolvedPeer& p : s.peers) {
    required.push_back(p.node_id + (p.requirement.permanent_route ? " P" : "") +
                       (p.requirement.local_selection ? " L" : "") +
                       (p.requirement.remote_request ? " R" : ""));
  }
  EXPECT_EQ(required, (std::vector<std::string>{"A", "B L", "P P", "x R"}));
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.manifest_generation, 2u);
  EXPECT_EQ(s.intent_generation, 3u);
  EXPECT_EQ(s.peer_facts_generation, 4u);
  EXPECT_EQ(s.local_node_id, "a");
  EXPECT_EQ(s.local_address, in.local_address);
  EXPECT_EQ(s.selected_target_ids, kSelection);
  EXPECT_EQ(s.targets.size(), 3u);
  std::vector<std::string> codes;
  for (const Diagnostic& d : s.diagnostics) codes.push_back(d.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"a_code", "dst_non_local_destination",
                                             "source_invalid_target_id", "z_code"}));

  ASSERT_EQ(r.fallback_selections.size(), 1u);
  EXPECT_EQ(r.fallback_selections.begin()->second.peer_id, "B");
  EXPECT_TRUE(r.next_fallback_reevaluation.IsZero());
  EXPECT_TRUE(r.fallback_selection_changes.empty());
}

// Each build over one policy object takes the snapshot of the build before as storage, whose
// routes and targets it keeps, setting back only what a build sets: alike to a build without.
TEST(BuildTest, StorageFromABuildOfTheSamePolicy) {
  const TargetID kSecond = "DDDDDDDDDDDDDDDD";
  CompiledPolicy policy = BuildPolicy()->policy.Clone();
  // Overlaps the office's prefix through another peer: the two conflict when both are selected.
  policy.routes.push_back(
      BuildRoute("rq", "a", "Q", kSecond, model::kConnectivityClassSelectable, "10.1.0.0/16"));
  // Build fields the compiler left other than plain: each is read back from the policy.
  policy.routes[0].active = true;
  policy.routes[2].blocked_by = {"compiled"};
  policy.routes[3].availability = "pending";
  policy.targets[1].activation = "compiled";
  // And a plain one other than available.
  policy.routes.push_back(
      BuildRoute("rv", "a", "V", kAlways, model::kConnectivityClassPermanent, "10.4.0.0/24"));
  policy.routes.back().availability = std::string(model::kConnectivityAvailabilityUnverified);
  // A plain permanent route, its peer R going from reachable to unreachable to missing.
  policy.routes.push_back(
      BuildRoute("rr", "a", "R", kAlways, model::kConnectivityClassPermanent, "10.5.0.0/24"));
  model::Target second;
  second.id = kSecond;
  second.status_reason = model::ConnectivityStatusReason{"compiled", "kept"};
  policy.targets.push_back(second);
  base::ManualClock clock;
  EffectiveStateInput in = BuildInput(clock.Now(), milliseconds(50), milliseconds(44));
  in.policy = IndexPolicy(std::move(policy));
  in.peers.push_back(LivePeer("Q", milliseconds(3)));
  in.peers.push_back(LivePeer("R", milliseconds(3)));
  const std::vector<ResolvedPeer> all_peers = in.peers;

  struct Step {
    std::string name;
    std::vector<TargetID> selection;
    bool a_down = false;
    bool q_down = false;
    bool r_link_down = false;  // R listed, its link down
    bool r_missing = false;
  };
  const std::vector<Step> steps = {
      {.name = "both selected: a conflict", .selection = {kOffice, kSecond}},
      {.name = "the conflict gone", .selection = {kOffice}},
      {.name = "a peer down", .selection = {kOffice}, .a_down = true},
      {.name = "the peer back", .selection = {kOffice}},
      {.name = "nothing selected", .selection = {}},
      // The permanent route through R changes only its status reason from one to the next.
      {.name = "a permanent route's peer unreachable", .selection = {kOffice}, .r_link_down = true},
      {.name = "and then missing", .selection = {kOffice}, .r_missing = true},
      {.name = "and unreachable again", .selection = {kOffice}, .r_link_down = true},
      {.name = "the conflict again, a peer down", .selection = {kSecond, kOffice}, .q_down = true},
      {.name = "the conflict again", .selection = {kOffice, kSecond}},
  };
  model::ResolvedPolicySnapshot storage;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    in.peers.clear();
    for (const ResolvedPeer& peer : all_peers) {
      if ((step.a_down && peer.node_id == "A") || (step.q_down && peer.node_id == "Q") ||
          (step.r_missing && peer.node_id == "R")) {
        continue;
      }
      in.peers.push_back(peer);
      if (step.r_link_down && peer.node_id == "R") {
        in.peers.back().link_state = std::string(model::kPeerLinkStateDown);
      }
    }
    clock.Advance(seconds(1));
    in.now = clock.Now();
    const EffectiveStateResult want = BuildEffectiveStateWithInput("a", step.selection, {}, in);
    EffectiveStateResult got =
        BuildEffectiveStateWithInput("a", step.selection, {}, in, std::move(storage));
    EXPECT_EQ(got.snapshot, want.snapshot);
    EXPECT_TRUE(got.snapshot.origin.Is(in.policy));
    in.fallback_selections = want.fallback_selections;
    storage = std::move(got.snapshot);
  }
  // The last build blocked a route and summed up every target; a builder given its snapshot
  // starts from the policy's routes and targets as they are.
  const CompiledPolicy& source = in.policy->policy;
  ASSERT_EQ(storage.routes.size(), source.routes.size());
  EXPECT_EQ(storage.routes[1].blocked_by, std::vector<RouteID>{"rq"});
  EXPECT_EQ(storage.targets[3].status_reason, std::nullopt);
  const EffectiveBuilder adopted = NewEffectiveBuilderWithInput("a", in, std::move(storage));
  EXPECT_EQ(adopted.policy().targets, source.targets);
  ASSERT_EQ(adopted.policy_routes().size(), source.routes.size());
  for (std::size_t i = 0; i < source.routes.size(); ++i) {
    EXPECT_EQ(static_cast<const PolicyRoute&>(adopted.policy_routes()[i]), source.routes[i]);
  }
}

TEST(BuildTest, FallbackHeldAcrossBuilds) {
  base::ManualClock clock;
  // Each build takes the elections the previous one returned.
  FallbackSelections held;
  auto build = [&](base::Duration a, base::Duration b) {
    EffectiveStateInput in = BuildInput(clock.Now(), a, b);
    in.fallback_selections = held;
    EffectiveStateResult r = BuildEffectiveStateWithInput("a", kSelection, std::nullopt, in);
    held = r.fallback_selections;
    return r;
  };
  EXPECT_EQ(States(build(milliseconds(40), milliseconds(44)).snapshot)[0], "ra ready");

  clock.Advance(seconds(1));
  const base::Time challenge_start = clock.Now();
  const EffectiveStateResult challenged = build(milliseconds(50), milliseconds(44));
  EXPECT_EQ(States(challenged.snapshot)[0], "ra ready");
  EXPECT_EQ(challenged.next_fallback_reevaluation, challenge_start.Add(seconds(30)));
  EXPECT_TRUE(challenged.fallback_selection_changes.empty());

  clock.Advance(seconds(30));
  const EffectiveStateResult switched = build(milliseconds(50), milliseconds(44));
  EXPECT_EQ(States(switched.snapshot),
            (std::vector<std::string>{"ra inactive", "rb ready", "rp ready", "rx inactive"}));
  ASSERT_EQ(switched.fallback_selection_changes.size(), 1u);
  EXPECT_EQ(FallbackSelectionChangeLine(switched.fallback_selection_changes[0]),
            "Switched fallback route peer from \"A\" (50ms) to \"B\" (44ms): lower latency "
            "sustained for 30s");
  EXPECT_TRUE(switched.next_fallback_reevaluation.IsZero());

  clock.Advance(seconds(1));
  EXPECT_TRUE(build(milliseconds(50), milliseconds(44)).fallback_selection_changes.empty());
}

}  // namespace
}  // namespace cv::component::connectivity
