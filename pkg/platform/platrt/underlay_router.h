// What the route manager needs from the underlay side: the route towards an address, and
// watches that call back when it changes. Platform initialisation adapts the network manager.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platrt/routes.h"

namespace cv::platrt {

// Ends one watch; runs its effect once, from any thread, and never waits for a callback.
using StopFunc = std::function<void()>;

class UnderlayRouter {
 public:
  virtual ~UnderlayRouter() = default;

  virtual base::Result<UnderlayRoute> RouteTo(const base::Context& ctx,
                                              const base::Addr& address) = 0;
  // One route per address, in address order.
  virtual base::Result<std::vector<UnderlayRoute>> RouteToMultiple(
      const base::Context& ctx, const std::vector<base::Addr>& addresses) = 0;
  virtual base::Result<StopFunc> WatchRoute(
      const base::Context& ctx, const base::Addr& address,
      std::function<void(const UnderlayRouteChange&)> callback) = 0;
  // One stop per request, in request order; each ends its own request's watch only. Callbacks
  // run on the router's own tasks, never inside these calls.
  virtual base::Result<std::vector<StopFunc>> WatchRouteMultiple(
      const base::Context& ctx, std::vector<WatchRouteRequest> requests) = 0;
};

}  // namespace cv::platrt
