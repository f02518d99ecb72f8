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

TEST(FallbackSelectionsHeldTest, SelectRecordsSwitchesOnly) {
  PeerTable peers;
  ::cv::connectivity::ResolvedPeer a;
  a.node_id = "A";
  a.latency = milliseconds(50);
  peers.Put(a);
  struct Case {
    const char* name;
    std::string held_peer;
    std::string winner;
    std::optional<std::string_view> reason;
    std::vector<FallbackSelectionChange> want;
  };
  const Case cases[] = {
      {"a first election", "", "B", kFallbackReasonIncumbentUnusable, {}},
      {"the held peer again", "A", "A", kFallbackReasonIncumbentUnusable, {}},
      {"no reason: the user's preference", "A", "B", std::nullopt, {}},
      {"a switch, with the held peer's latency",
       "A",
       "B",
       kFallbackReasonLowerLatency,
       {{"A", "B", milliseconds(50), milliseconds(44), std::string(kFallbackReasonLowerLatency)}}},
      {"a switch from a peer no longer listed",
       "Z",
       "B",
       kFallbackReasonIncumbentUnusable,
       {{"Z", "B", {}, milliseconds(44), std::string(kFallbackReasonIncumbentUnusable)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FallbackSelectionsHeld held({{"p0", {c.held_peer, "C", base::ManualClock().Now()}}}, {});
    FallbackSelection& selection = held.For("p0");
    held.Select(selection, c.winner, milliseconds(44), c.reason, peers);
    EXPECT_EQ(held.selections().at("p0"), (FallbackSelection{c.winner, "", {}}));
    EXPECT_EQ(held.changes(), c.want);
  }
}

TEST(FallbackSelectionsHeldTest, ChallengeLastsTheHoldTime) {
  base::ManualClock clock;
  const base::Time start = clock.Now();
  FallbackSelections carried;
  // Each build holds what the previous one left, at the clock's time.
  const auto build = [&](const std::vector<std::pair<std::string, std::string>>& challenges) {
    FallbackSelectionsHeld held(carried, clock.Now());
    std::vector<bool> lasted;
    for (const auto& [path, challenger] : challenges) {
      lasted.push_back(held.ChallengeHeldLongEnough(held.For(path), challenger));
    }
    carried = held.selections();
    return std::pair(lasted, held.next_reevaluation());
  };
  // p1's challenger has no start yet: it starts when it challenges.
  carried = {{"p0", {"A", "", {}}}, {"p1", {"A", "B", {}}}};

  auto [lasted, next] = build({{"p0", "B"}});
  EXPECT_EQ(lasted, std::vector<bool>{false});
  EXPECT_EQ(next, start.Add(seconds(30)));
  EXPECT_EQ(carried.at("p0"), (FallbackSelection{"A", "B", start}));

  // A later challenge on another path: the earlier deadline is the one to come back at.
  clock.Advance(seconds(10));
  std::tie(lasted, next) = build({{"p1", "B"}, {"p0", "B"}});
  EXPECT_EQ(lasted, (std::vector<bool>{false, false}));
  EXPECT_EQ(next, start.Add(seconds(30)));
  EXPECT_EQ(carried.at("p1").challenger_since, start.Add(seconds(10)));

  // Another challenger starts over.
  std::tie(lasted, next) = build({{"p0", "C"}});
  EXPECT_EQ(lasted, std::vector<bool>{false});
  EXPECT_EQ(next, start.Add(seconds(40)));

  clock.Advance(seconds(30));
  std::tie(lasted, next) = build({{"p0", "C"}, {"p1", "B"}});
  EXPECT_EQ(lasted, (std::vector<bool>{true, true}));
  EXPECT_TRUE(next.IsZero());

  // A held peer that stays clears its challenger.
  FallbackSelectionsHeld held(carried, clock.Now());
  held.KeepIncumbent(held.For("p0"));
  EXPECT_EQ(held.selections().at("p0"), (FallbackSelection{"A", "", {}}));
}

}  // namespace
}  // namespace cv::component::connectivity
