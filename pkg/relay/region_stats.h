// Smoothed per-region statistics of the probe runs, and the index that ranks them: reachable
// regions first, then lower smoothed latency, fewer connections, region ID. Plain values without
// locks; the index belongs to the region selector's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "pkg/relay/topology.h"

namespace cv::relay {

enum class RegionState : int { kGone = 0, kUnreachable = 1, kReachable = 2 };

// "gone", "unreachable", "reachable", or "unknown" for any other value.
std::string_view String(RegionState state);

// The average after sample x at t1, the previous average p having been computed at t0, with time
// constant tau seconds. A p of 0 means no previous value and gives x.
double ExponentialMovingAverageIrregular(double p, const base::Time& t0, double x,
                                         const base::Time& t1, double tau);

struct RegionStats {
  std::string region_id;  // empty means invalid
  base::Time updated_at;
  double min_latency = 0;  // seconds; 0 means none yet, as for every field below
  double max_latency = 0;
  double avg_latency = 0;
  std::uint64_t min_conn_count = 0;
  std::uint64_t max_conn_count = 0;
  double avg_conn_count = 0;
  RegionState state = RegionState::kGone;
  base::Time in_state_since;
  int rank = 0;  // the position in RegionStatsIndex::Ranked; 0 elsewhere

  bool IsValid() const { return !region_id.empty(); }
  bool IsReachable() const { return state == RegionState::kReachable; }
  // region_id, or "(none)".
  std::string String() const;
  // now gives the time spent in the state.
  std::string LogString(const base::Time& now) const;
  // Negative when this ranks before other, positive after, 0 equal; a null other gives -1.
  int Compare(const RegionStats* other) const;
  // Whether this may take the place of current (null: none) as home region.
  bool CanReplace(const RegionStats* current, const Thresholds& thresholds) const;
  // The statistics after one more measurement taken at now.
  RegionStats Update(const RegionMeasurement& m, const base::Time& now,
                     const Thresholds& thresholds) const;
};

// A stable sort by RegionStats::Compare.
void SortRegionStats(std::vector<RegionStats>& stats);

class RegionStatsIndex {
 public:
  RegionStatsIndex(std::shared_ptr<base::TimeSource> clock, const Thresholds& thresholds);

  // Replaces the statistics by those that follow from one probe run: exactly the regions
  // measured, ranked.
  void Update(const std::vector<RegionMeasurement>& measurements);

  // The region's statistics and true; else fresh "gone" statistics for it and false.
  std::pair<RegionStats, bool> Find(std::string_view region_id) const;
  // The best reachable entry and true, else empty statistics and false.
  std::pair<RegionStats, bool> FindBest() const;
  // Null except: FindBest.
  std::pair<RegionStats, bool> FindBestExcept(const RegionStats* except) const;
  // The best entry of another region that can replace current and true, else a copy of current
  // and false. Null current: FindBest.
  std::pair<RegionStats, bool> FindBetterThan(const RegionStats* current) const;
  // FindBetterThan that also skips except's region.
  std::pair<RegionStats, bool> FindBetterThanExcept(const RegionStats* current,
                                                    const RegionStats* except) const;

  const std::unordered_map<std::string, RegionStats>& ByRegionID() const { return by_region_id_; }
  const std::vector<RegionStats>& Ranked() const { return ranked_; }
  base::Time Now() const { return clock_->Now(); }

 private:
  const std::shared_ptr<base::TimeSource> clock_;
  const Thresholds thresholds_;
  std::unordered_map<std::string, RegionStats> by_region_id_;
  std::vector<RegionStats> ranked_;
};

}  // namespace cv::relay
