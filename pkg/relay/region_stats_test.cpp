#include "pkg/relay/region_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"

namespace cv::relay {
namespace {

using std::chrono::seconds;

RegionStats Stats(const std::string& id, RegionState state, double avg_latency,
                  double avg_conn_count = 0) {
  RegionStats s;
  s.region_id = id;
  s.state = state;
  s.avg_latency = avg_latency;
  s.avg_conn_count = avg_conn_count;
  return s;
}

RegionMeasurement Measured(const std::string& id, double latency, std::uint64_t count = 0) {
  RegionMeasurement m;
  m.region_id = id;
  m.is_reachable = true;
  m.latency = latency;
  m.connection_count = count;
  return m;
}

RegionMeasurement FailedAt(const std::string& id) {
  RegionMeasurement m;
  m.region_id = id;
  m.error = "down";
  return m;
}

std::vector<std::string> RankedIDs(const RegionStatsIndex& index) {
  std::vector<std::string> ids;
  for (const RegionStats& s : index.Ranked()) ids.push_back(s.region_id);
  return ids;
}

constexpr RegionState kReach = RegionState::kReachable;
constexpr RegionState kUnreach = RegionState::kUnreachable;
constexpr RegionState kGone = RegionState::kGone;

TEST(RegionStatsTest, CompareIsThreeWayAtEveryStep) {
  struct Row {
    RegionStats a, b;
    int want;  // sign of a.Compare(b); b.Compare(a) has the opposite sign
  };
  const std::vector<Row> rows = {
      {Stats("a", kReach, 0.05), Stats("b", kUnreach, 0.01), -1},
      {Stats("a", kUnreach, 0), Stats("b", kGone, 0), -1},
      {Stats("a", kReach, 0.02), Stats("b", kReach, 0.01), 1},
      {Stats("a", kReach, 0.02, 5), Stats("b", kReach, 0.02, 3), 1},
      {Stats("b", kReach, 0.02, 3), Stats("a", kReach, 0.02, 3), 1},
      {Stats("a", kReach, 0.02, 3), Stats("a", kReach, 0.02, 3), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a.region_id + " vs " + row.b.region_id);
    const int ab = row.a.Compare(&row.b);
    const int ba = row.b.Compare(&row.a);
    EXPECT_EQ((ab > 0) - (ab < 0), row.want);
    EXPECT_EQ((ba > 0) - (ba < 0), -row.want);
  }
  EXPECT_EQ(String(kGone), "gone");
  EXPECT_EQ(String(kUnreach), "unreachable");
  EXPECT_EQ(String(kReach), "reachable");
  EXPECT_EQ(String(static_cast<RegionState>(7)), "unknown");
  EXPECT_EQ(Stats("a", kReach, 0.02).Compare(nullptr), -1);
  EXPECT_EQ(Stats("b", kReach, 0.02).String(), "b");
  EXPECT_EQ(RegionStats{}.String(), "(none)");
}

TEST(RegionStatsTest, CanReplaceNeedsTheRelativeOrAbsoluteMargin) {
  const Thresholds t = Thresholds{}.WithDefaults();
  struct Row {
    RegionStats candidate, current;
    bool want;
  };
  const std::vector<Row> rows = {
      {Stats("b", kReach, 0.0185), Stats("a", kReach, 0.020), false},
      {Stats("b", kReach, 0.018), Stats("a", kReach, 0.020), true},
      {Stats("b", kReach, 0.095), Stats("a", kReach, 0.100), true},
      {Stats("b", kReach, 0.096), Stats("a", kReach, 0.100), false},
      {Stats("b", kReach, 0.500), Stats("a", kUnreach, 0), true},
      {Stats("b", kUnreach, 0), Stats("a", kReach, 0.5), false},
      {Stats("b", kUnreach, 0), Stats("a", kGone, 0), false},
      {Stats("b", kUnreach, 0), Stats("a", kUnreach, 0), true},
      {Stats("a", kUnreach, 0), Stats("b", kUnreach, 0), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.candidate.avg_latency << " for " << row.current.avg_latency);
    EXPECT_EQ(row.candidate.CanReplace(&row.current, t), row.want);
  }
  EXPECT_TRUE(Stats("a", kUnreach, 0).CanReplace(nullptr, t));
}

TEST(RegionStatsTest, MovingAverageMatchesTheReference) {
  const base::Time t0 = base::Time::FromUnix(1000, 0);
  // Reference values: 0.02*exp(-d/300) + 0.01*(1-exp(-d/300)) from Python's math.exp.
  EXPECT_DOUBLE_EQ(ExponentialMovingAverageIrregular(0.020, t0, 0.010, t0.Add(seconds(300)), 300),
                   0.013678794411714424);
  EXPECT_DOUBLE_EQ(ExponentialMovingAverageIrregular(0.020, t0, 0.010, t0.Add(seconds(60)), 300),
                   0.01818730753077982);
  EXPECT_EQ(ExponentialMovingAverageIrregular(0, t0, 0.010, t0.Add(seconds(60)), 300), 0.010);
}

TEST(RegionStatsTest, IndexUpdatesSmoothAndDropHistoryOnFailure) {
  auto clock = std::make_shared<base::ManualClock>();
  RegionStatsIndex index(clock, Thresholds{}.WithDefaults());
  const base::Time start = clock->Now();

  index.Update({Measured("a", 0.020, 7), Measured("", 0.001)});
  auto [a, found] = index.Find("a");
  ASSERT_TRUE(found);
  EXPECT_EQ(index.ByRegionID().size(), 1u);  // the unnamed measurement is ignored
  EXPECT_EQ(a.avg_latency, 0.020);
  EXPECT_EQ(a.min_conn_count, 0u);  // first sight: no counts yet
  EXPECT_EQ(a.avg_conn_count, 0);
  EXPECT_EQ(a.in_state_since, start);

  clock->Advance(seconds(300));
  index.Update({Measured("a", 0.010, 4)});
  a = index.Find("a").first;
  EXPECT_DOUBLE_EQ(a.avg_latency, 0.013678794411714424);
  EXPECT_EQ(a.min_latency, 0.010);
  EXPECT_EQ(a.max_latency, 0.020);
  EXPECT_EQ(a.min_conn_count, 4u);
  EXPECT_EQ(a.max_conn_count, 4u);
  EXPECT_EQ(a.avg_conn_count, 4);
  EXPECT_EQ(a.in_state_since, start);
  EXPECT_EQ(a.updated_at, clock->Now());
  EXPECT_EQ(a.LogString(clock->Now()),
            "a: reachable for 5m0s, latency 10ms/13.7ms/20ms, connections 4/4/4");

  clock->Advance(seconds(60));
  index.Update({FailedAt("a")});
  a = index.Find("a").first;
  EXPECT_EQ(a.state, kUnreach);
  EXPECT_EQ(a.min_latency + a.max_latency + a.avg_latency + a.avg_conn_count, 0);
  EXPECT_EQ(a.min_conn_count + a.max_conn_count, 0u);
  EXPECT_EQ(a.LogString(clock->Now().Add(std::chrono::milliseconds(1500))),
            "a: unreachable for 2s, latency 0s/0s/0s, connections 0/0/0");

  clock->Advance(seconds(60));
  index.Update({Measured("a", 0.030, 9)});
  a = index.Find("a").first;
  EXPECT_EQ(a.min_latency, 0.030);
  EXPECT_EQ(a.avg_latency, 0.030);
  EXPECT_EQ(a.max_latency, 0.030);
  EXPECT_EQ(a.avg_conn_count, 9);
  EXPECT_EQ(a.in_state_since, clock->Now());

  // A region not measured drops out; Find then gives fresh gone statistics.
  index.Update({Measured("b", 0.030)});
  auto [gone, was_found] = index.Find("a");
  EXPECT_FALSE(was_found);
  EXPECT_EQ(gone.region_id, "a");
  EXPECT_EQ(gone.state, kGone);
  EXPECT_EQ(gone.in_state_since, clock->Now());
  EXPECT_EQ(RankedIDs(index), std::vector<std::string>{"b"});
  EXPECT_EQ(RegionStats{}.LogString(clock->Now()), "(none)");
}

TEST(RegionStatsTest, RankingAndSearches) {
  auto clock = std::make_shared<base::ManualClock>();
  RegionStatsIndex index(clock, Thresholds{}.WithDefaults());
  EXPECT_FALSE(index.FindBest().second);

  // Equal latencies: fewer connections first, then the region ID; listed against that order.
  index.Update({Measured("c", 0.020), Measured("b", 0.020), Measured("a", 0.020),
                Measured("d", 0.010), FailedAt("e")});
  index.Update({Measured("c", 0.020, 5), Measured("b", 0.020, 3), Measured("a", 0.020, 3),
                Measured("d", 0.010, 9), FailedAt("e")});
  EXPECT_EQ(RankedIDs(index), (std::vector<std::string>{"d", "a", "b", "c", "e"}));
  for (std::size_t i = 0; i < index.Ranked().size(); ++i) {
    EXPECT_EQ(index.Ranked()[i].rank, static_cast<int>(i));
    EXPECT_EQ(index.ByRegionID().at(index.Ranked()[i].region_id).rank, 0);
  }

  EXPECT_EQ(index.FindBest().first.region_id, "d");
  const RegionStats d = index.Find("d").first;
  const RegionStats a = index.Find("a").first;
  const RegionStats e = index.Find("e").first;
  EXPECT_EQ(index.FindBestExcept(&d).first.region_id, "a");
  EXPECT_EQ(index.FindBetterThan(nullptr).first.region_id, "d");
  EXPECT_EQ(index.FindBetterThan(&a).first.region_id, "d");
  auto [same, better] = index.FindBetterThan(&d);
  EXPECT_FALSE(better);
  EXPECT_EQ(same.region_id, "d");
  // Any reachable region replaces an unreachable one: the best first.
  EXPECT_EQ(index.FindBetterThan(&e).first.region_id, "d");
  EXPECT_EQ(index.FindBetterThanExcept(&e, &d).first.region_id, "a");
  EXPECT_EQ(index.FindBetterThanExcept(nullptr, &d).first.region_id, "a");
  EXPECT_FALSE(index.FindBetterThanExcept(&a, &d).second);
}

}  // namespace
}  // namespace cv::relay
