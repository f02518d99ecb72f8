// Excluded routes: host routes that keep the agent's own underlay connections off the tunnel
// while it is active. The route manager implements ExcludedRouteManager; the underlay dialer
// takes one lease per connection.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"

namespace cv::platnet {

// "excluded routes are not supported on this platform": the host cannot install excluded
// routes; dials go on without a lease. Compare with Is().
extern const base::Error ErrExcludedRoutesNotSupported;

class ExcludedRouteLease {
 public:
  virtual ~ExcludedRouteLease() = default;
  // Gives the lease back; a second release has no effect.
  virtual base::Error Release(const base::Context& ctx) = 0;
};

class ExcludedRouteManager {
 public:
  virtual ~ExcludedRouteManager() = default;
  // Asks that traffic to prefix keep using the underlay route until the lease is released.
  virtual base::Result<std::shared_ptr<ExcludedRouteLease>> AcquireExcludedRoute(
      const base::Context& ctx, const base::Prefix& prefix) = 0;
};

}  // namespace cv::platnet
