// The network manager's configuration.
#pragma once

#include <chrono>
#include <memory>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/platform/platnet/excluded_route.h"

namespace cv::platnet {

struct Config {
  // Period of the polling refresh.
  base::Duration refresh_interval{};
  // Reference destination of a snapshot's os_default_route.
  base::Addr default_route_target;
  // Debounce of change notifications in the provider and of publication in the manager.
  base::Duration notification_debounce{};
  // Where dialers take their excluded-route leases; none: dials take no lease.
  std::shared_ptr<ExcludedRouteManager> excluded_routes;

  // A refresh interval below 1 ns becomes 2 s, an unset target 1.1.1.1, a debounce below 1 ns
  // 250 ms.
  Config WithDefaults() const;
};

// 2 s, 1.1.1.1, 250 ms, no excluded-route manager.
Config DefaultConfig();

}  // namespace cv::platnet
