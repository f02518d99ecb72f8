// The region selector the orchestrator calls: one probe run over the topology's regions, folded
// into the statistics index, then the home region kept or changed with hysteresis. Runs on the
// orchestrator's loop only; no locks of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "logging/logger.h"
#include "pkg/cryptography/tls_certificate.h"
#include "pkg/relay/region_selector.h"
#include "pkg/relay/region_stats.h"
#include "pkg/relay/topology.h"
#include "pkg/transport/transport.h"

namespace cv::relay {

// One probe run: a measurement per region, in region order. Ends when ctx ends.
using ProbeRegionsFn = std::function<std::vector<RegionMeasurement>(
    const base::Context& ctx, const std::string& serial,
    const std::shared_ptr<const cryptography::TLSCertificate>& node_certificate,
    const std::string& user_agent, const Regions& regions)>;

struct RegionSelectorConfig {
  logging::Logger log;
  transport::IdentityConfig identity;
  ProbeRegionsFn probe_regions;
  Thresholds thresholds;
  std::chrono::nanoseconds probe_timeout{};
  std::shared_ptr<base::TimeSource> clock;  // none: the system clock
  // Every probe run derives from it: ending it cuts a running probe short.
  base::Context context;
};

class DefaultRegionSelector final : public RegionSelector {
 public:
  explicit DefaultRegionSelector(RegionSelectorConfig config);

  Region SelectHomeRegion(const Regions& regions) override;
  // The next selection makes an initial choice. Same thread as SelectHomeRegion.
  void ClearHomeRegion() { home_region_ = Region{}; }

  const RegionStatsIndex& region_stats_index() const { return index_; }

 private:
  void LogMeasurements(const std::vector<RegionMeasurement>& measurements) const;
  void LogStatistics() const;

  const logging::Logger log_;
  const transport::IdentityConfig identity_;
  const ProbeRegionsFn probe_regions_;
  const Thresholds thresholds_;
  const std::chrono::nanoseconds probe_timeout_;
  const std::shared_ptr<base::TimeSource> clock_;
  const base::Context context_;
  RegionStatsIndex index_;
  Region home_region_;
};

}  // namespace cv::relay
