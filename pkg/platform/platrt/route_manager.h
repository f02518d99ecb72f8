// The route manager keeps the host's routing table in line with what the tunnel needs: the
// included routes into the active tunnel, and the excluded routes (wanted, or leased by the
// underlay dialer) on the underlay interface that currently reaches them, re-applied when that
// route changes. It applies only differences, and withholds included routes that lie inside one
// of the host's own local networks. Routes exist on the host only while a tunnel is active.
//
// One instance per process. Every operation may be called from any thread; one mutex
// serialises them, held across the applier's and the underlay router's calls, so it is taken
// before the network manager's lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "pkg/platform/platnet/excluded_route.h"
#include "pkg/platform/platrt/route_applier.h"
#include "pkg/platform/platrt/routes.h"
#include "pkg/platform/platrt/underlay_router.h"

namespace cv::platrt {

// "excluded routes are not supported on this platform", shared with the underlay dialer.
using platnet::ErrExcludedRoutesNotSupported;

// AcquireExcludedRoute (from ExcludedRouteManager) takes a lease on an excluded prefix: two
// leases keep one route, which goes with the last release.
class Manager : public platnet::ExcludedRouteManager {
 public:
  virtual base::Error ClearActiveTunnel(const base::Context& ctx) = 0;
  // What is applied now; withheld routes are not listed.
  virtual RoutesSnapshot GetRoutes() = 0;
  // Clears the active tunnel, then forgets wanted routes, leases and watches.
  virtual base::Error Reset(const base::Context& ctx) = 0;
  // Makes the named interface with that address the active tunnel and applies what is wanted.
  virtual base::Error SetActiveTunnel(const base::Context& ctx, const std::string& name,
                                      const base::Prefix& address) = 0;
  virtual base::Error SetExcludedRoutes(const base::Context& ctx,
                                        const std::vector<base::Prefix>& prefixes) = 0;
  // Staged while no tunnel is active, deferred while a clearing is unfinished.
  virtual base::Error SetIncludedRoutes(const base::Context& ctx,
                                        const std::vector<IncludedRoute>& routes) = 0;
  virtual base::Error SetLocalNetworks(const base::Context& ctx,
                                       const std::vector<base::Prefix>& prefixes) = 0;
  virtual void SetUnderlayRouter(std::shared_ptr<UnderlayRouter> router) = 0;
};

// No active tunnel, nothing wanted, no underlay router.
std::shared_ptr<Manager> NewManager(std::shared_ptr<RouteApplier> applier);

}  // namespace cv::platrt
