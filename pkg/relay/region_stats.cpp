#include "pkg/relay/region_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cv::relay {
namespace {

bool MeasurementSucceeded(const RegionMeasurement& m) { return m.is_reachable && m.error.empty(); }

// -1, 0 or 1 as a is lower than, equal to or higher than b.
template <class T>
int ThreeWay(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// The smaller (or larger) of the kept and the new value; a kept 0 means none yet.
template <class T>
T KeepMin(T kept, T x) {
  return kept == 0 || x < kept ? x : kept;
}
template <class T>
T KeepMax(T kept, T x) {
  return kept == 0 || x > kept ? x : kept;
}

// The duration rounded to whole seconds, halves away from zero.
base::Duration RoundToSeconds(base::Duration d) {
  using std::chrono::seconds;
  const auto half = std::chrono::milliseconds(500);
  const auto whole =
      std::chrono::duration_cast<seconds>(d < base::Duration(0) ? d - half : d + half);
  return whole;
}

}  // namespace

std::string_view String(RegionState state) {
  switch (state) {
    case RegionState::kGone:
      return "gone";
    case RegionState::kUnreachable:
      return "unreachable";
    case RegionState::kReachable:
      return "reachable";
  }
  return "unknown";
}

double ExponentialMovingAverageIrregular(double p, const base::Time& t0, double x,
                                         const base::Time& t1, double tau) {
  if (p == 0) return x;
  const base::Duration elapsed = t1.Sub(t0);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double delta =
      static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  const double alpha = 1 - std::exp(-delta / tau);
  return (1 - alpha) * p + alpha * x;
}

std::string RegionStats::String() const { return region_id.empty() ? "(none)" : region_id; }

std::string RegionStats::LogString(const base::Time& now) const {
  if (region_id.empty()) return "(none)";
  std::string out = fmt::format("{}: {}", region_id, relay::String(state));
  if (!in_state_since.IsZero()) {
    out += " for " + base::FormatDuration(RoundToSeconds(now.Sub(in_state_since)));
  }
  out += fmt::format(", latency {}/{}/{}", LatencyToLogString(min_latency),
                     LatencyToLogString(avg_latency), LatencyToLogString(max_latency));
  out += fmt::format(", connections {:.0f}/{:.0f}/{:.0f}", static_cast<double>(min_conn_count),
                     avg_conn_count, static_cast<double>(max_conn_count));
  return out;
}

int RegionStats::Compare(const RegionStats* other) const {
  if (other == nullptr) return -1;
  if (state != other->state) return static_cast<int>(other->state) - static_cast<int>(state);
  if (const int c = ThreeWay(avg_latency, other->avg_latency); c != 0) return c;
  if (const int c = ThreeWay(avg_conn_count, other->avg_conn_count); c != 0) return c;
  return ThreeWay(region_id, other->region_id);
}

bool RegionStats::CanReplace(const RegionStats* current, const Thresholds& thresholds) const {
  if (current == nullptr) return true;
  if (state != current->state) return IsReachable() && !current->IsReachable();
  const double absolute =
      std::chrono::duration<double>(thresholds.absolute_latency_threshold).count();
  return avg_latency <= (1 - thresholds.relative_latency_threshold) * current->avg_latency ||
         avg_latency <= current->avg_latency - absolute;
}

RegionStats RegionStats::Update(const RegionMeasurement& m, const base::Time& now,
                                const Thresholds& thresholds) const {
  RegionStats n;
  n.region_id = region_id.empty() ? m.region_id : region_id;
  n.updated_at = now;
  if (!MeasurementSucceeded(m)) {
    n.state = RegionState::kUnreachable;
  } else {
    const double tau = thresholds.smoothing_time_constant;
    const double x = m.latency;
    const std::uint64_t k = m.connection_count;
    n.state = RegionState::kReachable;
    n.min_latency = KeepMin(min_latency, x);
    n.max_latency = KeepMax(max_latency, x);
    n.avg_latency = ExponentialMovingAverageIrregular(avg_latency, updated_at, x, now, tau);
    n.min_conn_count = KeepMin(min_conn_count, k);
    n.max_conn_count = KeepMax(max_conn_count, k);
    n.avg_conn_count = ExponentialMovingAverageIrregular(avg_conn_count, updated_at,
                                                         static_cast<double>(k), now, tau);
  }
  n.in_state_since = n.state == state ? in_state_since : now;
  return n;
}

void SortRegionStats(std::vector<RegionStats>& stats) {
  std::stable_sort(stats.begin(), stats.end(),
                   [](const RegionStats& a, const RegionStats& b) { return a.Compare(&b) < 0; });
}

RegionStatsIndex::RegionStatsIndex(std::shared_ptr<base::TimeSource> clock,
                                   const Thresholds& thresholds)
    : clock_(clock ? std::move(clock) : base::SystemClock()), thresholds_(thresholds) {}

void RegionStatsIndex::Update(const std::vector<RegionMeasurement>& measurements) {
  const base::Time now = clock_->Now();
  std::unordered_map<std::string, RegionStats> by_region_id;
  std::vector<RegionStats> ranked;
  for (const RegionMeasurement& m : measurements) {
    if (m.region_id.empty()) continue;
    RegionStats next;
    if (auto it = by_region_id_.find(m.region_id); it != by_region_id_.end()) {
      next = it->second.Update(m, now, thresholds_);
    } else {
      next.region_id = m.region_id;
      next.updated_at = now;
      next.in_state_since = now;
      next.min_latency = next.max_latency = next.avg_latency = m.latency;
      next.state = MeasurementSucceeded(m) ? RegionState::kReachable : RegionState::kUnreachable;
    }
    by_region_id[next.region_id] = next;
    ranked.push_back(std::move(next));
  }
  SortRegionStats(ranked);
  for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].rank = static_cast<int>(i);
  by_region_id_ = std::move(by_region_id);
  ranked_ = std::move(ranked);
}

std::pair<RegionStats, bool> RegionStatsIndex::Find(std::string_view region_id) const {
  if (auto it = by_region_id_.find(std::string(region_id)); it != by_region_id_.end()) {
    return {it->second, true};
  }
  RegionStats fresh;
  fresh.region_id = std::string(region_id);
  fresh.updated_at = fresh.in_state_since = clock_->Now();
  return {fresh, false};
}

std::pair<RegionStats, bool> RegionStatsIndex::FindBest() const { return FindBestExcept(nullptr); }

std::pair<RegionStats, bool> RegionStatsIndex::FindBestExcept(const RegionStats* except) const {
  for (const RegionStats& s : ranked_) {
    if (except != nullptr && s.region_id == except->region_id) continue;
    if (s.IsReachable()) return {s, true};
  }
  return {RegionStats{}, false};
}

std::pair<RegionStats, bool> RegionStatsIndex::FindBetterThan(const RegionStats* current) const {
  return FindBetterThanExcept(current, nullptr);
}

std::pair<RegionStats, bool> RegionStatsIndex::FindBetterThanExcept(
    const RegionStats* current, const RegionStats* except) const {
  if (current == nullptr) return FindBestExcept(except);
  for (const RegionStats& s : ranked_) {
    if (s.region_id == current->region_id) continue;
    if (except != nullptr && s.region_id == except->region_id) continue;
    if (s.CanReplace(current, thresholds_)) return {s, true};
  }
  return {*current, false};
}

}  // namespace cv::relay
