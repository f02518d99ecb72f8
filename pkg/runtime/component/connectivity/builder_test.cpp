#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/effective_builder_testing.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using testing::EffectiveBuilderAccess;

// Valid target ids: 16 base64url characters are 12 bytes.
const TargetID kTargetA = "AAAAAAAAAAAAAAAA";
const TargetID kTargetB = "BBBBBBBBBBBBBBBB";
const TargetID kTargetPermanent = "CCCCCCCCCCCCCCCC";
const TargetID kTargetRemote = "DDDDDDDDDDDDDDDD";
const TargetID kTargetElsewhere = "EEEEEEEEEEEEEEEE";
const TargetID kTargetMissing = "FFFFFFFFFFFFFFFF";

PolicyRoute IntentRoute(std::string id, std::string src, std::string dst, TargetID target,
                        std::string_view cls = model::kConnectivityClassSelectable) {
  PolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.target_id = std::move(target);
  r.connectivity_class = std::string(cls);
  r.availability = std::string(model::kConnectivityAvailabilityAvailable);
  return r;
}

CompiledPolicy IntentPolicy() {
  CompiledPolicy policy;
  policy.routes = {
      IntentRoute("ra1", "a", "f1", kTargetA),
      IntentRoute("ra2", "a", "f2", kTargetA),
      IntentRoute("rb", "a", "f1", kTargetB),
      IntentRoute("rp", "a", "f3", kTargetPermanent, model::kConnectivityClassPermanent),
      IntentRoute("rr", "x", "a", kTargetRemote),
      IntentRoute("re", "y", "f4", kTargetElsewhere),
  };
  for (const TargetID& id :
       {kTargetA, kTargetB, kTargetPermanent, kTargetRemote, kTargetElsewhere}) {
    model::Target t;
    t.id = id;
    policy.targets.push_back(t);
  }
  return policy;
}

msg::ActiveTarget Request(std::string src, std::string dst, TargetID target) {
  return {std::move(src), std::move(dst), std::move(target)};
}

struct IntentCase {
  const char* name;
  std::string local_node_id;
  std::vector<TargetID> selections;
  std::vector<msg::ActiveTarget> requests;
  std::vector<Diagnostic> want_diagnostics;  // in the order raised
  std::map<RouteID, int> want_priorities;    // of the best intent of every route that has one
  std::vector<TargetID> want_selections;
  std::size_t want_requests = 0;
};

TEST(BuilderTest, IntentsFromSelectionsAndRequests) {
  const std::string quoted_missing = "\"" + kTargetMissing + "\"";
  const IntentCase cases[] = {
      {"A, B, A with blanks: B at 0, A at 1",
       "a",
       {kTargetA, kTargetB, "  " + kTargetA + " "},
       {},
       {},
       {{"ra1", 10001}, {"ra2", 10001}, {"rb", 10000}, {"rp", 1000000}},
       {kTargetB, kTargetA}},
      {"no local node: one diagnostic for any number of selections",
       "",
       {kTargetA, kTargetB, "bad"},
       {},
       {{"source_missing_local_node",
         "cannot validate source target selection without a local node ID"}},
       {{"rp", 1000000}},
       {}},
      {"invalid, unknown and ineligible selections",
       "a",
       {"", kTargetMissing, kTargetPermanent, kTargetElsewhere, kTargetRemote},
       {},
       {{"source_invalid_target_id", "target ID must not be empty"},
        {"source_unknown_target",
         "selected target " + quoted_missing + " is not in the verified connectivity snapshot"},
        {"source_target_ineligible",
         "selected target \"" + kTargetPermanent + "\" has no local eligible source route"},
        {"source_target_ineligible",
         "selected target \"" + kTargetElsewhere + "\" has no local eligible source route"},
        {"source_target_ineligible",
         "selected target \"" + kTargetRemote + "\" has no local eligible source route"}},
       {{"rp", 1000000}},
       {}},
      {"no local node: one diagnostic for the requests",
       "",
       {},
       {Request("x", "a", kTargetRemote), Request("x", "a", kTargetRemote)},
       {{"dst_missing_local_node",
         "cannot validate destination target activation without a local node ID"}},
       {{"rp", 1000000}},
       {}},
      {"a foreign destination is reported before its malformed id",
       "a",
       {},
       {Request("x", "b", "not an id"), Request(" ", "a", kTargetRemote)},
       {{"dst_non_local_destination",
         "requested destination target \"not an id\" names dstNodeId \"b\", want local node "
         "\"a\""},
        {"dst_missing_src_node",
         "requested destination target activation has an empty source node ID"}},
       {{"rp", 1000000}},
       {}},
      {"a repeat of an unknown target is still a duplicate",
       "a",
       {},
       {Request("x", "a", kTargetMissing), Request(" x", "a ", kTargetMissing + " ")},
       {{"dst_unknown_target",
         "requested target " + quoted_missing + " is not in the verified connectivity snapshot"},
        {"dst_duplicate_target",
         "duplicate destination target activation for srcNodeId=\"x\" "
         "dstNodeId=\"a\" targetId=" +
             quoted_missing}},
       {{"rp", 1000000}},
       {}},
      {"accepted request at position 1, its repeat a duplicate, a permanent target ineligible",
       "a",
       {},
       {Request("x", "a", kTargetPermanent), Request("x", "a", kTargetRemote),
        Request("x", "a", kTargetRemote)},
       {{"dst_target_ineligible", "requested target \"" + kTargetPermanent +
                                      "\" has no verified route from source node \"x\" to local "
                                      "node \"a\""},
        {"dst_duplicate_target",
         "duplicate destination target activation for srcNodeId=\"x\" "
         "dstNodeId=\"a\" targetId=\"" +
             kTargetRemote + "\""}},
       {{"rp", 1000000}, {"rr", 1}},
       {},
       1},
  };
  for (const IntentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveBuilder b(c.local_node_id);
    b.AdoptPolicy(IntentPolicy());
    b.AddPermanentIntents();
    b.ValidateSourceSelections(c.selections);
    b.ValidateDestinationRequests(c.requests);
    EXPECT_EQ(b.diagnostics(), c.want_diagnostics);
    std::map<RouteID, int> priorities;
    for (const auto& intent : b.route_intents()) {
      if (intent) priorities[intent->route_id] = intent->priority;
    }
    EXPECT_EQ(priorities, c.want_priorities);
    EXPECT_EQ(b.source_selections(), c.want_selections);
    EXPECT_EQ(b.dst_requests().size(), c.want_requests);
  }
}

TEST(BuilderTest, IntentFlagsGatherWhileTheStrongestIntentWins) {
  EffectiveBuilder b("a");
  b.AdoptPolicy(IntentPolicy());
  b.AddIntent("ra1", kTargetA, kRouteIntentKindDestination, 3, 3);
  b.AddIntent("ra1", kTargetA, kRouteIntentKindSource, 10000, 0);
  b.AddIntent("ra1", kTargetA, kRouteIntentKindDestination, 9, 9);  // weaker than the source
  b.AddIntent("nope", kTargetA, kRouteIntentKindSource, 10000, 0);  // no such route
  const std::size_t ra1 = b.positions().RoutesByID().at("ra1");
  for (std::size_t i = 0; i < b.route_intents().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.route_intents()[i] != nullptr, i == ra1);
    EXPECT_EQ(b.resolved_intents()[i].Any(), i == ra1);
  }
  ASSERT_TRUE(b.route_intents()[ra1]);
  EXPECT_EQ(b.route_intents()[ra1]->kind, kRouteIntentKindSource);
  model::RouteIntent want;
  want.local_selection = true;
  want.remote_request = true;
  EXPECT_EQ(b.resolved_intents()[ra1], want);
}

ResolvedPeer LivePeer(std::string id) {
  ResolvedPeer p;
  p.node_id = std::move(id);
  p.address = *base::ParseAddr("100.64.0.7");
  p.tunnel_configured = true;
  p.link_state = std::string(model::kPeerLinkStateUp);
  return p;
}

TEST(BuilderTest, LiveAvailabilityFollowsThePeersWantedRoutesNeed) {
  // rb (selected) and ra2 (no intent) run through f1 resp. f2; rp (permanent) through f3.
  CompiledPolicy policy;
  policy.routes = {
      IntentRoute("rb", "a", "f1", kTargetB),
      IntentRoute("rb2", "a", "f1", kTargetA),  // no intent, but f1 is needed
      IntentRoute("rx", "a", "f9", kTargetA),   // no intent, f9 not needed
      IntentRoute("rp", "a", "f3", kTargetPermanent, model::kConnectivityClassPermanent),
      IntentRoute("ru", "a", "f3", kTargetA),
  };
  policy.routes[4].availability = std::string(model::kConnectivityAvailabilityUnverified);
  model::Target target;
  target.id = kTargetB;
  policy.targets = {target};

  ResolvedPeer unconfigured = LivePeer("f1");
  unconfigured.tunnel_configured = false;
  ResolvedPeer no_address = LivePeer("f1");
  no_address.address = base::Addr{};
  ResolvedPeer down = LivePeer("f1");
  down.link_state = std::string(model::kPeerLinkStateDown);
  struct Case {
    const char* name;
    std::vector<ResolvedPeer> peers;
    std::map<RouteID, std::string> want;
  };
  const std::map<RouteID, std::string> f1_unavailable = {{"rb", "unavailable"},
                                                         {"rb2", "unavailable"},
                                                         {"rx", "available"},
                                                         {"rp", "available"},
                                                         {"ru", "unverified"}};
  const Case cases[] = {
      {"f1 up",
       {LivePeer("f1"), LivePeer("f3")},
       {{"rb", "available"},
        {"rb2", "available"},
        {"rx", "available"},
        {"rp", "available"},
        {"ru", "unverified"}}},
      {"f1 not configured", {unconfigured, LivePeer("f3")}, f1_unavailable},
      {"f1 without address", {no_address, LivePeer("f3")}, f1_unavailable},
      {"f1 down", {down, LivePeer("f3")}, f1_unavailable},
      {"f1 and f3 missing",
       {},
       {{"rb", "unavailable"},
        {"rb2", "unavailable"},
        {"rx", "available"},
        {"rp", "unavailable"},
        {"ru", "unverified"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveBuilder b("a");
    b.AdoptPolicy(policy);
    for (const ResolvedPeer& p : c.peers) EffectiveBuilderAccess::Peers(b).Put(p);
    b.AddPermanentIntents();
    b.ValidateSourceSelections(std::vector<TargetID>{kTargetB});
    b.ResolveFallbackIntents();
    b.PrepareRoutes();
    std::map<RouteID, std::string> got;
    for (const PolicyRoute& r : b.policy_routes()) {
      got[r.id] = r.availability;
      EXPECT_FALSE(r.active);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BuilderTest, FirstElectionLoserHasNoEffectiveIntent) {
  // ra1 (via f1) and ra2 (via f2) are alternatives; f1 is faster, f2 is down.
  EffectiveBuilder b("a");
  b.AdoptPolicy(IntentPolicy());
  ResolvedPeer fast = LivePeer("f1");
  fast.latency = std::chrono::milliseconds(5);
  ResolvedPeer down = LivePeer("f2");
  down.link_state = std::string(model::kPeerLinkStateDown);
  b.AssignPeers({fast, down});
  b.ValidateSourceSelections(std::vector<TargetID>{kTargetA});
  b.ResolveFallbackIntents();
  b.PrepareRoutes();
  EXPECT_TRUE(b.EffectiveRouteIntent("ra1").local_selection);
  EXPECT_FALSE(b.EffectiveRouteIntent("ra2").Any());
  // f2 is needed by no wanted route, so its route stays available.
  EXPECT_EQ(b.policy_routes()[1].availability, model::kConnectivityAvailabilityAvailable);
  EXPECT_EQ(b.suppressions().suppressed_by().at("ra2"), std::vector<RouteID>{"ra1"});
}

}  // namespace
}  // namespace cv::component::connectivity
