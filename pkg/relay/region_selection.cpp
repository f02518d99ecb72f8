#include "pkg/relay/region_selection.h"

#include <utility>

namespace cv::relay {

DefaultRegionSelector::DefaultRegionSelector(RegionSelectorConfig config)
    : log_(std::move(config.log)),
      identity_(std::move(config.identity)),
      probe_regions_(std::move(config.probe_regions)),
      thresholds_(config.thresholds),
      probe_timeout_(config.probe_timeout),
      clock_(config.clock ? std::move(config.clock) : base::SystemClock()),
      context_(std::move(config.context)),
      index_(clock_, thresholds_) {}

Region DefaultRegionSelector::SelectHomeRegion(const Regions& regions) {
  if (regions.empty()) {
    log_.Debug("Relay region probe skipped: topology has no regions");
    home_region_ = Region{};
    return Region{};
  }
  std::vector<RegionMeasurement> measurements;
  {
    auto [ctx, cancel] = base::WithTimeoutOn(*clock_, context_, probe_timeout_);
    measurements = probe_regions_(ctx, identity_.serial, identity_.node_certificate,
                                  identity_.user_agent, regions);
    cancel();
  }
  LogMeasurements(measurements);
  index_.Update(measurements);
  LogStatistics();

  const auto [best, any_reachable] = index_.FindBest();
  const Region old_home = home_region_;
  if (!any_reachable) {
    if (auto [kept, listed] = FindRegion(regions, home_region_.id);
        home_region_.IsValid() && listed) {
      log_.Debugf("Keeping selected relay region {} despite all regions being unreachable",
                  kept.LogString());
      home_region_ = std::move(kept);
    } else {
      log_.Debug("Clearing selected relay region because no reachable region was found");
      home_region_ = Region{};
    }
    return home_region_;
  }
  const Region best_region = FindRegion(regions, best.region_id).first;
  if (!home_region_.IsValid()) {
    home_region_ = best_region;
    log_.Debugf("Selecting initial relay region {}", home_region_.LogString());
    return home_region_;
  }
  auto [current_region, listed] = FindRegion(regions, home_region_.id);
  if (!listed) {
    home_region_ = best_region;
    log_.Debugf(
        "Switching relay region from {} to {} because the previous region is no longer in "
        "topology",
        old_home.LogString(), home_region_.LogString());
    return home_region_;
  }
  const auto [current, measured] = index_.Find(home_region_.id);
  if (!measured || !current.IsReachable()) {
    home_region_ = best_region;
    log_.Debugf("Switching relay region from {} to {} because the previous region is unreachable",
                old_home.LogString(), home_region_.LogString());
    return home_region_;
  }
  if (const auto [better, found] = index_.FindBetterThan(&current); found) {
    home_region_ = FindRegion(regions, better.region_id).first;
    log_.Debugf("Switching relay region from {} to {}", old_home.LogString(),
                home_region_.LogString());
    return home_region_;
  }
  log_.Debugf("Keeping relay region {}", current_region.LogString());
  home_region_ = std::move(current_region);
  return home_region_;
}

void DefaultRegionSelector::LogMeasurements(
    const std::vector<RegionMeasurement>& measurements) const {
  log_.Debug("Actual relay region measurements:");
  for (const RegionMeasurement& m : measurements) log_.Debugf("  {}", m.LogString());
}

void DefaultRegionSelector::LogStatistics() const {
  log_.Debug("Updated relay region statistics:");
  const base::Time now = index_.Now();
  for (const RegionStats& s : index_.Ranked()) log_.Debugf("  {}", s.LogString(now));
}

}  // namespace cv::relay
