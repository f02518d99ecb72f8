#include "pkg/runtime/component/connectivity/fallback_selections_held.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/manual_clock.h"

namespace cv::component::connectivity {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Path 0 has two next hops, a fallback path proper; path 1 has one.
FallbackPaths TwoPaths(bool evaluated) {
  FallbackPaths paths;
  paths.Reset(2);
  paths.AddHop(0, 1);
  paths.AddHop(0, 2);
  paths.AddHop(1, 1);
  if (evaluated) {
    paths.MarkEvaluated(0);
    paths.MarkEvaluated(1);
  }
  return paths;
}

const std::unordered_map<std::string, FallbackKeyNumber> kPathsByKey = {{"p0", 0}, {"p1", 1}};

TEST(FallbackSelectionsHeldTest, RetainedForTheNextBuild) {
  const base::Time since = base::ManualClock().Now();
  const FallbackSelection challenged{"A", "B", since};
  struct Case {
    const char* name;
    std::string key;
    FallbackSelection selection;
    bool evaluated;
    std::optional<FallbackSelection> want;
  };
  const Case cases[] = {
      {"evaluated fallback path keeps its challenger", "p0", challenged, true, challenged},
      {"unevaluated fallback path keeps only its peer", "p0", challenged, false,
       FallbackSelection{"A", "", {}}},
      {"a path with one next hop holds nothing", "p1", challenged, true, std::nullopt},
      {"a path the policy no longer has", "gone", challenged, true, std::nullopt},
      {"no peer", "p0", FallbackSelection{"", "B", since}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FallbackPaths paths = TwoPaths(c.evaluated);
    FallbackSelectionsHeld held({{c.key, c.selection}}, since);
    FallbackSelections want;
    if (c.want) want.emplace(c.key, *c.want);
    EXPECT_EQ(held.Retained(kPathsByKey, paths), want);
    EXPECT_EQ(held.selections().size(), 1u);  // Retained leaves them
    EXPECT_EQ(held.TakeRetained(kPathsByKey, paths), want);
    EXPECT_TRUE(held.selections().empty());
  }
}

const std::string kA = "A";
const std::string kB = "B";
const std::string kC = "C";

FallbackElectionCandidate Candidate(const std::string& peer, base::Duration latency,
                                    bool usable = true, int effect_count = 1) {
  return {.peer_id = &peer,
          .representative = nullptr,
          .effect_count = effect_count,
          .preference = 0,
          .usable = usable,
          .latency = latency};
}

// A's latency as the peer facts know it.
PeerTable PeersWithA() {
  PeerTable peers;
  ::cv::connectivity::ResolvedPeer a;
  a.node_id = "A";
  a.latency = milliseconds(50);
  peers.Put(a);
  return peers;
}

TEST(FallbackSelectionsHeldTest, ElectionOfAHeldPath) {
  const base::Time now = base::ManualClock().Now();
  const base::Time earlier = now.Add(-seconds(30));
  const std::string lower(kFallbackReasonLowerLatency);
  const std::string unusable(kFallbackReasonIncumbentUnusable);
  struct Case {
    const char* name;
    FallbackSelection held;
    std::vector<FallbackElectionCandidate> candidates;  // the best first
    std::string want_peer;
    FallbackSelection want_held;
    std::vector<FallbackSelectionChange> want_changes;
    base::Time want_next;
  };
  const Case cases[] = {
      {"none held: the best, without a record",
       {},
       {Candidate(kB, milliseconds(44)), Candidate(kA, milliseconds(50))},
       "B",
       {"B", "", {}},
       {},
       {}},
      {"the held peer cannot carry the path",
       {"A", "", {}},
       {Candidate(kB, milliseconds(44)), Candidate(kA, milliseconds(50), false)},
       "B",
       {"B", "", {}},
       {{"A", "B", milliseconds(50), milliseconds(44), unusable}},
       {}},
      {"the held peer is no candidate, nor a listed peer",
       {"C", "", {}},
       {Candidate(kB, milliseconds(44))},
       "B",
       {"B", "", {}},
       {{"C", "B", {}, milliseconds(44), unusable}},
       {}},
      {"the held peer carries fewer groups",
       {"A", "", {}},
       {Candidate(kB, milliseconds(60), true, 2), Candidate(kA, milliseconds(10))},
       "B",
       {"B", "", {}},
       {{"A", "B", milliseconds(50), milliseconds(60), unusable}},
       {}},
      {"a faster peer starts a challenge",
       {"A", "", {}},
       {Candidate(kB, milliseconds(44)), Candidate(kA, milliseconds(50))},
       "A",
       {"A", "B", now},
       {},
       now.Add(seconds(30))},
      {"a peer too little faster ends the challenge",
       {"A", "B", earlier},
       {Candidate(kB, milliseconds(46)), Candidate(kA, milliseconds(50))},
       "A",
       {"A", "", {}},
       {},
       {}},
      {"the held peer's latency unknown: no challenge",
       {"A", "B", earlier},
       {Candidate(kB, milliseconds(44)), Candidate(kA, base::Duration::zero())},
       "A",
       {"A", "", {}},
       {},
       {}},
      {"a challenge that lasted the hold time",
       {"A", "B", earlier},
       {Candidate(kB, milliseconds(44)), Candidate(kA, milliseconds(50))},
       "B",
       {"B", "", {}},
       {{"A", "B", milliseconds(50), milliseconds(44), lower}},
       {}},
      {"another challenger starts over",
       {"A", "C", earlier},
       {Candidate(kB, milliseconds(44)), Candidate(kC, milliseconds(45)),
        Candidate(kA, milliseconds(50))},
       "A",
       {"A", "B", now},
       {},
       now.Add(seconds(30))},
  };
  const PeerTable peers = PeersWithA();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackSelectionsHeld held({{"p0", c.held}}, now);
    EXPECT_EQ(*held.Elect("p0", c.candidates, peers).peer_id, c.want_peer);
    EXPECT_EQ(held.selections().at("p0"), c.want_held);
    EXPECT_EQ(held.changes(), c.want_changes);
    EXPECT_EQ(held.next_reevaluation(), c.want_next);
  }
}

TEST(FallbackSelectionsHeldTest, EarliestChallengeSetsTheReevaluation) {
  base::ManualClock clock;
  const base::Time start = clock.Now();
  const PeerTable peers = PeersWithA();
  const std::vector<FallbackElectionCandidate> faster_b = {Candidate(kB, milliseconds(44)),
                                                           Candidate(kA, milliseconds(50))};
  // p1's challenger has no start yet: it starts when it challenges.
  FallbackSelections carried = {{"p0", {"A", "", {}}}, {"p1", {"A", "B", {}}}};
  // Each build holds what the previous one left, at the clock's time, and elects these paths.
  const auto build = [&](const std::vector<std::string>& paths) {
    FallbackSelectionsHeld held(carried, clock.Now());
    std::vector<std::string> chosen;
    for (const std::string& path : paths) {
      chosen.push_back(*held.Elect(path, faster_b, peers).peer_id);
    }
    carried = held.selections();
    return std::pair(chosen, held.next_reevaluation());
  };
  using Chosen = std::vector<std::string>;

  EXPECT_EQ(build({"p0"}), std::pair(Chosen{"A"}, start.Add(seconds(30))));
  clock.Advance(seconds(10));
  EXPECT_EQ(build({"p1", "p0"}), std::pair(Chosen{"A", "A"}, start.Add(seconds(30))));
  EXPECT_EQ(carried.at("p1").challenger_since, start.Add(seconds(10)));
  clock.Advance(seconds(20));
  EXPECT_EQ(build({"p0", "p1"}), std::pair(Chosen{"B", "A"}, start.Add(seconds(40))));
  clock.Advance(seconds(10));
  EXPECT_EQ(build({"p1"}), std::pair(Chosen{"B"}, base::Time{}));
}

}  // namespace
}  // namespace cv::component::connectivity
