#include "pkg/runtime/component/connectivity/effective_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/connectivity/effective_builder_testing.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using testing::EffectiveBuilderAccess;

RouteIntentEntry Intent(std::string_view kind, int priority, std::string route, int order = 0) {
  return {std::move(route), "", std::string(kind), priority, order};
}

TEST(EffectiveBuilderTest, IntentOrder) {
  struct Case {
    const char* name;
    RouteIntentEntry a;
    RouteIntentEntry b;
    int want_priority;  // CompareRouteIntentPriority(a, b)
    int want;           // CompareRouteIntents(a, b)
  };
  const Case cases[] = {
      {"source above destination whatever the priorities",
       Intent(kRouteIntentKindSource, 10002, "r1"), Intent(kRouteIntentKindDestination, 5, "r2"), 1,
       1},
      {"permanent above source", Intent(kRouteIntentKindPermanent, 1000000, "r1"),
       Intent(kRouteIntentKindSource, 20000, "r2"), 1, 1},
      {"permanent above destination", Intent(kRouteIntentKindPermanent, 1000000, "r1"),
       Intent(kRouteIntentKindDestination, 2000000, "r2"), 1, 1},
      {"later selection above earlier", Intent(kRouteIntentKindSource, 10000, "r1"),
       Intent(kRouteIntentKindSource, 10001, "r0"), -1, -1},
      {"equal priority by route id byte-wise", Intent(kRouteIntentKindSource, 10001, "Zr"),
       Intent(kRouteIntentKindSource, 10001, "ar"), -1, -1},
      {"unknown kinds rank alike, then by kind text", Intent("bogus", 7, "r"),
       Intent("other", 7, "r"), 0, -1},
      {"then by order", Intent(kRouteIntentKindDestination, 3, "r", 1),
       Intent(kRouteIntentKindDestination, 3, "r", 2), 0, -1},
      {"equal", Intent(kRouteIntentKindPermanent, 1000000, "r"),
       Intent(kRouteIntentKindPermanent, 1000000, "r"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareRouteIntentPriority(c.a, c.b), c.want_priority);
    EXPECT_EQ(CompareRouteIntentPriority(c.b, c.a), -c.want_priority);
    EXPECT_EQ(CompareRouteIntents(c.a, c.b), c.want);
    EXPECT_EQ(CompareRouteIntents(c.b, c.a), -c.want);
  }
}

TEST(EffectiveBuilderTest, ShuffledIntentListsSortAlike) {
  std::vector<RouteIntentEntry> intents;
  for (int i = 0; i < 40; ++i) {
    const std::string_view kinds[] = {kRouteIntentKindPermanent, kRouteIntentKindSource,
                                      kRouteIntentKindDestination, "other"};
    intents.push_back(Intent(kinds[i % 4], i % 3, "r" + std::to_string(i % 5), i % 2));
  }
  const auto less = [](const RouteIntentEntry& a, const RouteIntentEntry& b) {
    return CompareRouteIntents(a, b) < 0;
  };
  std::vector<RouteIntentEntry> want = intents;
  std::sort(want.begin(), want.end(), less);
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::vector<RouteIntentEntry> shuffled = intents;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    std::sort(shuffled.begin(), shuffled.end(), less);
    EXPECT_EQ(shuffled, want) << "seed " << seed;
  }
}

PolicyRoute Route(std::string id, std::string dst_node, int port = 443) {
  PolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = "a";
  r.dst_node_id = std::move(dst_node);
  r.src = {"node", "a"};
  r.dst = {"net", "office"};
  r.src_prefixes = {*base::ParsePrefix("100.64.0.1/32")};
  r.dst_prefixes = {*base::ParsePrefix("10.1.0.0/24")};
  r.packet_src_prefixes = r.src_prefixes;
  r.packet_dst_prefixes = r.dst_prefixes;
  r.traffic_selector.protocol = "tcp";
  r.traffic_selector.destination_ports = {{static_cast<std::uint16_t>(port), 0}};
  r.connectivity_class = "selectable";
  r.availability = "available";
  return r;
}

TEST(EffectiveBuilderTest, KeysGroupAlternatives) {
  const PolicyRoute route = Route("r1", "f1");
  EXPECT_EQ(FallbackKey(route),
            R"({"srcNodeId":"a","src":{"Type":"node","ID":"a"},"dst":{"Type":"net","ID":"office"},)"
            R"("srcPrefixes":["100.64.0.1/32"],"dstPrefixes":["10.1.0.0/24"],)"
            R"("packetSrcPrefixes":["100.64.0.1/32"],"packetDstPrefixes":["10.1.0.0/24"],)"
            R"("trafficSelector":{"protocol":"tcp","destinationPorts":["443"]},)"
            R"("connectivityClass":"selectable"})");

  PolicyRoute bare = route;
  bare.src_prefixes.clear();
  bare.dst_prefixes.clear();
  EXPECT_EQ(FallbackPathKey(bare),
            R"({"srcNodeId":"a","src":{"Type":"node","ID":"a"},"dst":{"Type":"net","ID":"office"},)"
            R"("dstPrefixes":null,"packetSrcPrefixes":["100.64.0.1/32"],)"
            R"("packetDstPrefixes":["10.1.0.0/24"],"connectivityClass":"selectable"})");

  const PolicyRoute other_node = Route("r2", "f2");
  EXPECT_EQ(FallbackKey(other_node), FallbackKey(route));
  EXPECT_EQ(FallbackPathKey(other_node), FallbackPathKey(route));

  const PolicyRoute other_port = Route("r3", "f1", 22);
  EXPECT_NE(FallbackKey(other_port), FallbackKey(route));
  EXPECT_EQ(FallbackPathKey(other_port), FallbackPathKey(route));

  // A selector that JSON cannot hold still keys, the same way every time and apart from others.
  PolicyRoute invalid = Route("r4", "f1", 0);
  PolicyRoute invalid_other = Route("r5", "f1", 0);
  invalid_other.traffic_selector.destination_ports = {{10, 5}};
  EXPECT_EQ(FallbackKey(invalid), FallbackKey(Route("r6", "f2", 0)));
  EXPECT_NE(FallbackKey(invalid), FallbackKey(invalid_other));
  EXPECT_NE(FallbackKey(invalid), FallbackKey(route));

  // The policy's index works the keys out once per route, to the same texts, and numbers them:
  // equal numbers for equal texts, in the texts' order.
  CompiledPolicy policy;
  policy.routes = {other_port, route, bare, invalid, other_node, invalid_other};
  EffectiveBuilder b;
  b.AdoptPolicy(policy);
  for (std::size_t i = 0; i < policy.routes.size(); ++i) {
    SCOPED_TRACE(policy.routes[i].id);
    EXPECT_EQ(b.positions().FallbackKeyAt(i), FallbackKey(policy.routes[i]));
    EXPECT_EQ(b.positions().FallbackPathKeyAt(i), FallbackPathKey(policy.routes[i]));
    for (std::size_t j = 0; j < policy.routes.size(); ++j) {
      SCOPED_TRACE(policy.routes[j].id);
      EXPECT_EQ(b.positions().FallbackGroupAt(i) <=> b.positions().FallbackGroupAt(j),
                b.positions().FallbackKeyAt(i) <=> b.positions().FallbackKeyAt(j));
      EXPECT_EQ(b.positions().FallbackPathAt(i) <=> b.positions().FallbackPathAt(j),
                b.positions().FallbackPathKeyAt(i) <=> b.positions().FallbackPathKeyAt(j));
    }
  }
}

TEST(EffectiveBuilderTest, IndexedRouteFacts) {
  struct Case {
    PolicyRoute route;
    RouteClass want_class;
    RouteAvailabilityWord want_availability;
    std::vector<base::Prefix> want_forms;
    bool want_plain;  // an availability word, inactive, blocked by none
  };
  const auto route = [](std::string id, std::string src, std::string dst, std::string cls,
                        std::string availability, std::vector<base::Prefix> dst_prefixes) {
    PolicyRoute r = Route(std::move(id), std::move(dst));
    r.src_node_id = std::move(src);
    r.connectivity_class = std::move(cls);
    r.availability = std::move(availability);
    r.dst_prefixes = std::move(dst_prefixes);
    return r;
  };
  const base::Prefix wide = *base::ParsePrefix("10.1.2.3/16");
  const base::Prefix host = *base::ParsePrefix("fd00::1/128");
  std::vector<Case> cases = {
      {route("r1", "a", "f2", "permanent", "available", {wide, base::Prefix{}, host}),
       RouteClass::kPermanent,
       RouteAvailabilityWord::kAvailable,
       {wide.Masked(), host},
       true},
      {route("r2", "f1", "a", "selectable", "unavailable", {}),
       RouteClass::kSelectable,
       RouteAvailabilityWord::kUnavailable,
       {},
       false},
      {route("r3", "", "f1", "Permanent", "blocked", {host}),
       RouteClass::kOther,
       RouteAvailabilityWord::kBlocked,
       {host},
       false},
      {route("r1", "b", "", "", "unverified", {}),
       RouteClass::kOther,
       RouteAvailabilityWord::kUnverified,
       {},
       true},
      {route("r4", "a", "f1", "selectable", "Available", {}),
       RouteClass::kSelectable,
       RouteAvailabilityWord::kOther,
       {},
       false},
  };
  cases[1].route.blocked_by = {"r1"};
  cases[2].route.active = true;
  CompiledPolicy policy;
  for (const Case& c : cases) policy.routes.push_back(c.route);
  const std::shared_ptr<const IndexedPolicy> indexed = IndexPolicy(policy);

  // The nodes that routes start or end at, ascending, each once.
  EXPECT_EQ(indexed->node_ids, (std::vector<std::string>{"", "a", "b", "f1", "f2"}));
  EXPECT_EQ(indexed->NodeNumberOf("f1"), 3u);
  EXPECT_EQ(indexed->NodeNumberOf("f3"), IndexedPolicy::kNoNode);
  ASSERT_EQ(indexed->route_facts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const IndexedPolicy::RouteFacts& facts = indexed->route_facts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(indexed->node_ids[facts.src_node], c.route.src_node_id);
    EXPECT_EQ(indexed->node_ids[facts.dst_node], c.route.dst_node_id);
    EXPECT_EQ(indexed->route_id_positions[i], indexed->routes_by_id.at(c.route.id));
    EXPECT_EQ(facts.connectivity_class, c.want_class);
    EXPECT_EQ(facts.availability, c.want_availability);
    EXPECT_EQ(RouteAvailabilityText(facts.availability),
              c.want_availability == RouteAvailabilityWord::kOther ? "" : c.route.availability);
    EXPECT_EQ(facts.blocked_by_any, !c.route.blocked_by.empty());
    EXPECT_EQ(facts.plain, c.want_plain);
    const std::span<const base::Prefix> forms = indexed->DstFormsOf(i);
    EXPECT_EQ(std::vector<base::Prefix>(forms.begin(), forms.end()), c.want_forms);
  }
  // Form keys are equal exactly when the forms are.
  EXPECT_EQ(indexed->DstFormKeysOf(0).size(), 2u);
  EXPECT_EQ(indexed->DstFormKeysOf(0)[1], indexed->DstFormKeysOf(2)[0]);
  EXPECT_FALSE(indexed->DstFormKeysOf(0)[0] == indexed->DstFormKeysOf(0)[1]);
  // Two routes of one id lead to the later.
  EXPECT_EQ(indexed->route_id_positions[0], 3u);
  // The one permanent route's intent, held for the route its id leads to.
  ASSERT_EQ(indexed->permanent_intents.size(), 1u);
  EXPECT_EQ(indexed->permanent_intent_routes, std::vector<std::size_t>{3});
  EXPECT_EQ(indexed->permanent_intents[0],
            (RouteIntentEntry{"r1", "", std::string(kRouteIntentKindPermanent),
                              kPermanentRouteIntentPriority, 0}));
}

TEST(EffectiveBuilderTest, ActivationSummary) {
  const auto active = [](PolicyRoute r, bool on, const char* availability = "available") {
    r.active = on;
    r.availability = availability;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<PolicyRoute> routes;
    std::string want;
  };
  const Case cases[] = {
      {"no routes", {}, "inactive"},
      {"one group of two, one active",
       {active(Route("r1", "f1"), true), Route("r2", "f2")},
       "active"},
      {"two groups, one active",
       {active(Route("r1", "f1"), true), Route("r3", "f1", 22)},
       "partial"},
      {"one route, active", {active(Route("r1", "f1"), true)}, "active"},
      {"one route, inactive", {Route("r1", "f1")}, "inactive"},
      {"active but not available", {active(Route("r1", "f1"), true, "blocked")}, "inactive"},
      {"every group active",
       {active(Route("r1", "f1"), true), active(Route("r3", "f1", 22), true)},
       "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummarizeEffectiveRouteActivation(c.routes), c.want);
  }
}

TEST(EffectiveBuilderTest, EffectiveIntentKeepsSelectionForTheFirstWinnerOnly) {
  model::RouteIntent local;
  local.local_selection = true;
  model::RouteIntent local_and_remote = local;
  local_and_remote.remote_request = true;
  model::RouteIntent remote;
  remote.remote_request = true;

  EffectiveBuilder builder("a");
  CompiledPolicy policy;
  // r1 and r2 are alternatives; r3 is a group of its own.
  policy.routes = {Route("r1", "f1"), Route("r2", "f2"), Route("r3", "f1", 22)};
  builder.AdoptPolicy(policy);
  ASSERT_EQ(builder.positions().FallbackKeyAt(0), builder.positions().FallbackKeyAt(1));
  builder.AddIntent("r1", "", kRouteIntentKindSource, kSourceRouteIntentPriorityBase, 0);
  builder.AddIntent("r2", "", kRouteIntentKindSource, kSourceRouteIntentPriorityBase, 0);
  builder.AddIntent("r2", "", kRouteIntentKindDestination, 0, 0);
  builder.AddIntent("r3", "", kRouteIntentKindSource, kSourceRouteIntentPriorityBase, 0);
  ASSERT_EQ(std::vector(builder.resolved_intents().begin(), builder.resolved_intents().end()),
            (std::vector{local, local_and_remote, local}));  // r1, r2, r3
  FallbackGroupWinners& winners = EffectiveBuilderAccess::GroupWinners(builder);
  const FallbackKeyNumber group = builder.positions().FallbackGroupAt(0);
  const RouteIntentEntry r1_wins = Intent(kRouteIntentKindSource, 0, "r1");
  winners.SetLatest(group, &r1_wins);
  winners.SettleFirst(group);

  struct Case {
    const char* route;
    model::RouteIntent want;
  };
  const Case winner_cases[] = {
      {"r1", local},   // the winner
      {"r2", remote},  // the loser keeps its other flags
      {"r3", local},   // no election for its group
      {"r9", {}},      // no intent at all
  };
  for (const Case& c : winner_cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(builder.EffectiveRouteIntent(c.route), c.want);
  }

  // An empty winner leaves the selection to none of the group.
  winners.SetLatest(group, nullptr);
  winners.SettleFirst(group);
  EXPECT_EQ(builder.EffectiveRouteIntent("r1"), model::RouteIntent{});
  EXPECT_EQ(builder.EffectiveRouteIntent("r2"), remote);

  // A policy adopted anew has had no election: its group numbers are its own.
  builder.AdoptPolicy(policy);
  builder.AddIntent("r2", "", kRouteIntentKindSource, kSourceRouteIntentPriorityBase, 0);
  EXPECT_EQ(builder.EffectiveRouteIntent("r2"), local);
}

}  // namespace
}  // namespace cv::component::connectivity
