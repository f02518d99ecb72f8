#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/manual_clock.h"
#include "base/netip.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/effective_builder_testing.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EffectiveBuilderAccess;

const TargetID kFallbackTarget = "AAAAAAAAAAAAAAAA";

PolicyRoute FallbackRoute(std::string id, std::string peer, int port = 443) {
  PolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = "a";
  r.dst_node_id = std::move(peer);
  r.src = {"node", "a"};
  r.dst = {"net", "office"};
  r.dst_prefixes = {*base::ParsePrefix("10.1.0.0/24")};
  r.traffic_selector.protocol = "tcp";
  r.traffic_selector.destination_ports = {{static_cast<std::uint16_t>(port), 0}};
  r.target_id = kFallbackTarget;
  r.connectivity_class = std::string(model::kConnectivityClassSelectable);
  r.availability = std::string(model::kConnectivityAvailabilityAvailable);
  return r;
}

ResolvedPeer UpPeer(std::string id, base::Duration latency) {
  ResolvedPeer p;
  p.node_id = std::move(id);
  p.address = *base::ParseAddr("100.64.0.9");
  p.tunnel_configured = true;
  p.link_state = std::string(model::kPeerLinkStateUp);
  p.online_state = std::string(model::kPeerOnlineStateOnline);
  p.latency = latency;
  return p;
}

ResolvedPeer DownPeer(std::string id, base::Duration latency) {
  ResolvedPeer p = UpPeer(std::move(id), latency);
  p.link_state = std::string(model::kPeerLinkStateDown);
  return p;
}

// The fallback state carried from one build to the next, as the component keeps it.
struct Held {
  std::unordered_map<std::string, FallbackSelection> selections;
};

// One election over every route of the policy, each selected by the user.
EffectiveBuilder Elect(const std::vector<PolicyRoute>& routes,
                       const std::vector<ResolvedPeer>& peers, Held& held, base::Time now,
                       PreferredSourcePeers preferred = {}) {
  EffectiveBuilder b("a");
  CompiledPolicy policy;
  policy.routes = routes;
  b.AdoptPolicy(policy);
  for (const ResolvedPeer& p : peers) EffectiveBuilderAccess::Peers(b).Put(p);
  b.SetPreferredSourcePeers(std::move(preferred));
  b.HoldFallbackSelections(held.selections, now);
  for (const PolicyRoute& r : routes) {
    b.AddIntent(r.id, kFallbackTarget, kRouteIntentKindSource, kSourceRouteIntentPriorityBase, 0);
  }
  std::vector<RouteIntentEntry> intents;
  for (const auto& intent : b.route_intents()) {
    if (intent) intents.push_back(*intent);
  }
  const auto [winners, losers] = b.ChooseFallbackRoutes(intents);
  b.RecordFallbackSuppressions(winners, losers);
  held.selections = b.RetainedFallbackSelections();
  return b;
}

std::string HeldPeer(const Held& held) {
  return held.selections.size() == 1 ? held.selections.begin()->second.peer_id : "";
}

std::vector<std::string> ChangeLines(const EffectiveBuilder& b) {
  std::vector<std::string> lines;
  for (const FallbackSelectionChange& c : b.fallback_selections().changes()) {
    lines.push_back(FallbackSelectionChangeLine(c));
  }
  return lines;
}

const std::vector<PolicyRoute> kTwoPeers = {FallbackRoute("ra", "A"), FallbackRoute("rb", "B")};

TEST(FallbackTest, LowerLatencyWinsAfterThirtySecondsOfChallenge) {
  base::ManualClock clock;
  Held held;
  EffectiveBuilder first = Elect(
      kTwoPeers, {UpPeer("A", milliseconds(40)), UpPeer("B", milliseconds(44))}, held, clock.Now());
  EXPECT_EQ(HeldPeer(held), "A");
  EXPECT_TRUE(first.fallback_selections().changes().empty());  // the initial election logs nothing

  clock.Advance(seconds(1));
  const base::Time challenge_start = clock.Now();
  const std::vector<ResolvedPeer> slower_a = {UpPeer("A", milliseconds(50)),
                                              UpPeer("B", milliseconds(44))};
  EffectiveBuilder challenged = Elect(kTwoPeers, slower_a, held, clock.Now());
  ASSERT_EQ(challenged.fallback_paths().winners().size(), 1u);  // one path
  ASSERT_NE(challenged.fallback_paths().winners()[0], nullptr);
  EXPECT_EQ(*challenged.fallback_paths().winners()[0], "A");
  EXPECT_EQ(challenged.fallback_selections().next_reevaluation(), challenge_start.Add(seconds(30)));
  EXPECT_EQ(held.selections.begin()->second.challenger_peer_id, "B");
  EXPECT_EQ(held.selections.begin()->second.challenger_since, challenge_start);
  EXPECT_EQ(challenged.suppressions().suppressed_by().at("rb"), std::vector<RouteID>{"ra"});

  clock.Advance(seconds(30) - milliseconds(1));
  EffectiveBuilder before = Elect(kTwoPeers, slower_a, held, clock.Now());
  EXPECT_EQ(HeldPeer(held), "A");
  EXPECT_TRUE(before.fallback_selections().changes().empty());

  clock.Advance(milliseconds(1));
  EffectiveBuilder at_deadline = Elect(kTwoPeers, slower_a, held, clock.Now());
  EXPECT_EQ(HeldPeer(held), "B");
  EXPECT_EQ(ChangeLines(at_deadline),
            std::vector<std::string>{"Switched fallback route peer from \"A\" (50ms) to \"B\" "
                                     "(44ms): lower latency sustained for 30s"});
  EXPECT_EQ(at_deadline.suppressions().suppressed_by().at("ra"), std::vector<RouteID>{"rb"});
  EXPECT_EQ(at_deadline.suppressions().causes().at("ra"),
            model::kRouteSuppressionCauseFallbackElection);

  EffectiveBuilder after = Elect(kTwoPeers, slower_a, held, clock.Now());
  EXPECT_TRUE(after.fallback_selections().changes().empty());
  EXPECT_TRUE(after.fallback_selections().next_reevaluation().IsZero());
}

TEST(FallbackTest, ChallengeNeedsFiveMillisecondsOrTwentyPercent) {
  struct Case {
    const char* name;
    base::Duration incumbent;
    base::Duration other;
    bool challenges;
  };
  const Case cases[] = {
      {"10 against 9", milliseconds(10), milliseconds(9), false},
      {"10 against 8", milliseconds(10), milliseconds(8), true},
      {"50 against 46", milliseconds(50), milliseconds(46), false},
      {"50 against 45", milliseconds(50), milliseconds(45), true},
      {"incumbent latency unknown", base::Duration::zero(), milliseconds(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    Held held;
    held.selections[FallbackPathKey(kTwoPeers[0])] = {"A", "", {}};
    EffectiveBuilder b =
        Elect(kTwoPeers, {UpPeer("A", c.incumbent), UpPeer("B", c.other)}, held, clock.Now());
    EXPECT_EQ(HeldPeer(held), "A");
    EXPECT_EQ(held.selections.begin()->second.challenger_peer_id, c.challenges ? "B" : "");
    EXPECT_EQ(b.fallback_selections().next_reevaluation().IsZero(), !c.challenges);
  }
}

TEST(FallbackTest, LapsedChallengerStartsOver) {
  base::ManualClock clock;
  Held held;
  held.selections[FallbackPathKey(kTwoPeers[0])] = {"A", "", {}};
  const std::vector<ResolvedPeer> fast_b = {UpPeer("A", milliseconds(50)),
                                            UpPeer("B", milliseconds(44))};
  Elect(kTwoPeers, fast_b, held, clock.Now());
  clock.Advance(seconds(20));
  Elect(kTwoPeers, {UpPeer("A", milliseconds(50)), UpPeer("B", milliseconds(48))}, held,
        clock.Now());
  EXPECT_EQ(held.selections.begin()->second.challenger_peer_id, "");
  clock.Advance(seconds(5));
  const base::Time restart = clock.Now();
  Elect(kTwoPeers, fast_b, held, clock.Now());
  clock.Advance(seconds(10));  // 35 s after the first challenge, 10 s after the second
  EffectiveBuilder b = Elect(kTwoPeers, fast_b, held, clock.Now());
  EXPECT_EQ(HeldPeer(held), "A");
  EXPECT_EQ(held.selections.begin()->second.challenger_since, restart);
  EXPECT_EQ(b.fallback_selections().next_reevaluation(), restart.Add(seconds(30)));
}

TEST(FallbackTest, ImmediateSwitches) {
  const base::Time now = base::ManualClock().Now();
  struct Case {
    const char* name;
    std::vector<PolicyRoute> routes;
    std::vector<ResolvedPeer> peers;
    PreferredSourcePeers preferred;
    std::string want_peer;
    std::vector<std::string> want_lines;
    std::string want_cause_of_ra;  // suppression cause of route ra; empty when not suppressed
  };
  const Case cases[] = {
      {"the preferred peer at once, without a change record",
       kTwoPeers,
       {UpPeer("A", milliseconds(10)), UpPeer("B", milliseconds(90))},
       {{kFallbackTarget, " B "}},
       "B",
       {},
       std::string(model::kRouteSuppressionCausePreferredPeer)},
      {"incumbent down",
       kTwoPeers,
       {DownPeer("A", milliseconds(10)), UpPeer("B", milliseconds(90))},
       {},
       "B",
       {"Switched fallback route peer from \"A\" (10ms) to \"B\" (90ms): incumbent cannot carry "
        "the path"},
       std::string(model::kRouteSuppressionCauseFallbackElection)},
      {"zero latency prints unknown",
       kTwoPeers,
       {DownPeer("A", base::Duration::zero()), UpPeer("B", base::Duration::zero())},
       {},
       "B",
       {"Switched fallback route peer from \"A\" (unknown) to \"B\" (unknown): incumbent cannot "
        "carry the path"},
       std::string(model::kRouteSuppressionCauseFallbackElection)},
      {"effect count beats latency",
       {FallbackRoute("ra", "A"), FallbackRoute("ra22", "A", 22), FallbackRoute("rb", "B")},
       {UpPeer("A", milliseconds(90)), UpPeer("B", milliseconds(10))},
       {},
       "A",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;
    held.selections[FallbackPathKey(c.routes[0])] = {"A", "", {}};
    EffectiveBuilder b = Elect(c.routes, c.peers, held, now, c.preferred);
    EXPECT_EQ(HeldPeer(held), c.want_peer);
    EXPECT_EQ(ChangeLines(b), c.want_lines);
    auto cause = b.suppressions().causes().find("ra");
    EXPECT_EQ(cause == b.suppressions().causes().end() ? "" : cause->second, c.want_cause_of_ra);
  }
}

TEST(FallbackTest, SecondElectionKeepsTheFirstDecision) {
  Held held;
  held.selections[FallbackPathKey(kTwoPeers[0])] = {"A", "", {}};
  EffectiveBuilder b =
      Elect(kTwoPeers, {DownPeer("A", milliseconds(10)), UpPeer("B", milliseconds(90))}, held,
            base::ManualClock().Now());
  ASSERT_EQ(b.fallback_selections().changes().size(), 1u);
  // A faster peer appears before the second election: the decided path stays with B.
  EffectiveBuilderAccess::Peers(b).Put(UpPeer("A", milliseconds(1)));
  std::vector<RouteIntentEntry> intents;
  for (const auto& intent : b.route_intents()) {
    if (intent) intents.push_back(*intent);
  }
  const auto [winners, losers] = b.ChooseFallbackRoutes(intents);
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(winners[0].route_id, "rb");
  EXPECT_EQ(b.fallback_selections().changes().size(), 1u);
}

TEST(FallbackTest, SingleNextHopKeepsNoSelection) {
  Held held;
  EffectiveBuilder b = Elect({FallbackRoute("ra", "A"), FallbackRoute("ra22", "A", 22)},
                             {UpPeer("A", milliseconds(5))}, held, base::ManualClock().Now());
  ASSERT_EQ(b.fallback_paths().winners().size(), 1u);  // one path
  ASSERT_NE(b.fallback_paths().winners()[0], nullptr);
  EXPECT_EQ(*b.fallback_paths().winners()[0], "A");
  EXPECT_TRUE(held.selections.empty());
  EXPECT_TRUE(b.suppressions().suppressed_by().empty());
}

// The order of the step before peer ids, written the old way: latencies only when both are
// usable. It is no strict weak order once usability and preference part.
int UsableOnlyLatencyStep(const FallbackPathCandidate& a, const FallbackPathCandidate& b) {
  if (!a.usable || !b.usable) return 0;
  const bool ka = a.latency > base::Duration::zero();
  const bool kb = b.latency > base::Duration::zero();
  if (ka != kb) return ka ? -1 : 1;
  if (ka && a.latency != b.latency) return a.latency < b.latency ? -1 : 1;
  return 0;
}

std::vector<FallbackPathCandidate> GeneratedCandidates(std::mt19937& random, int n,
                                                       bool election_like) {
  std::vector<FallbackPathCandidate> out;
  for (int i = 0; i < n; ++i) {
    FallbackPathCandidate c;
    c.peer_id = std::string(1, static_cast<char>('A' + random() % 4));
    c.representative.route_id = "r" + std::to_string(random() % 3);
    c.effect_count = 1 + static_cast<int>(random() % 2);
    c.preference = static_cast<int>(random() % 5);
    c.usable = election_like ? c.preference == 0 : random() % 2 == 0;
    c.latency = milliseconds(random() % 3 * 10);  // 0 (unknown), 10 or 20
    out.push_back(c);
  }
  return out;
}

TEST(FallbackTest, CandidateOrderIsTotalOverAnyCandidates) {
  const auto fast = [] {
    FallbackPathCandidate c;
    c.peer_id = "C";
    c.latency = milliseconds(10);
    return c;
  }();
  FallbackPathCandidate unusable;
  unusable.peer_id = "B";
  unusable.usable = false;
  unusable.latency = milliseconds(5);
  FallbackPathCandidate no_latency;
  no_latency.peer_id = "A";
  // Step 3 alone used to give fast < no_latency, and peer ids no_latency < unusable < fast: a
  // cycle. Now a usable candidate with known latency comes before both others.
  EXPECT_EQ(CompareFallbackPathCandidates(fast, no_latency), -1);
  EXPECT_EQ(CompareFallbackPathCandidates(fast, unusable), -1);
  EXPECT_EQ(CompareFallbackPathCandidates(no_latency, unusable), -1);

  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const std::vector<FallbackPathCandidate> cs = GeneratedCandidates(random, 12, false);
    for (const auto& a : cs) {
      EXPECT_EQ(CompareFallbackPathCandidates(a, a), 0);
      for (const auto& b : cs) {
        const int ab = CompareFallbackPathCandidates(a, b);
        ASSERT_EQ(ab, -CompareFallbackPathCandidates(b, a));
        for (const auto& c : cs) {
          const int bc = CompareFallbackPathCandidates(b, c);
          if (ab <= 0 && bc <= 0) {
            ASSERT_LE(CompareFallbackPathCandidates(a, c), 0)
                << a.peer_id << b.peer_id << c.peer_id;
          }
        }
      }
    }
  }
}

TEST(FallbackTest, CandidateOrderOfElectionsUnchanged) {
  // Where usability follows preference, as for every candidate of an election, the old step 3
  // and the total one agree on every pair.
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    const std::vector<FallbackPathCandidate> cs = GeneratedCandidates(random, 2, true);
    const FallbackPathCandidate& a = cs[0];
    const FallbackPathCandidate& b = cs[1];
    if (a.effect_count != b.effect_count || a.preference != b.preference) continue;
    int want = UsableOnlyLatencyStep(a, b);
    if (want == 0) want = a.peer_id < b.peer_id ? -1 : (b.peer_id < a.peer_id ? 1 : 0);
    if (want == 0) {
      const RouteID& ra = a.representative.route_id;
      const RouteID& rb = b.representative.route_id;
      want = ra < rb ? -1 : (rb < ra ? 1 : 0);
    }
    EXPECT_EQ(CompareFallbackPathCandidates(a, b), want);
  }
}

TEST(FallbackTest, LatencyText) {
  EXPECT_EQ(FallbackLatencyLogString(base::Duration::zero()), "unknown");
  EXPECT_EQ(FallbackLatencyLogString(-milliseconds(1)), "unknown");
  EXPECT_EQ(FallbackLatencyLogString(std::chrono::microseconds(12500)), "12.5ms");
  EXPECT_EQ(FallbackLatencyLogString(milliseconds(62500)), "1m2.5s");
}

}  // namespace
}  // namespace cv::component::connectivity
