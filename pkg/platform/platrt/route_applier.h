// The route applier: the route manager's only way to change the host's routing table, called
// only by the manager under its lock. The host applier adds and deletes each route on the
// interface the manager names, through a routing handle resolved afresh for every operation:
// included routes on the tunnel interface at metric 2 (a default route as its two halves, so
// that it wins over the host's default route), excluded routes on their underlay interface at
// metric 1. A route that already exists on add, or is already gone on delete, counts as success.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platrt/routes.h"

namespace cv::platrt {

class RouteApplier {
 public:
  virtual ~RouteApplier() = default;

  virtual base::Error AddExcludedRoute(const std::string& tunnel_name,
                                       const AppliedExcludedRoute& route) = 0;
  virtual base::Error AddIncludedRoute(const std::string& tunnel_name,
                                       const IncludedRoute& route) = 0;
  virtual base::Error ClearTunnelAddress(const std::string& tunnel_name,
                                         const base::Prefix& prefix) = 0;
  virtual base::Error RemoveExcludedRoute(const std::string& tunnel_name,
                                          const AppliedExcludedRoute& route) = 0;
  virtual base::Error RemoveIncludedRoute(const std::string& tunnel_name,
                                          const IncludedRoute& route) = 0;
  // Excluded routes are resolved and watched through the underlay router.
  virtual bool RequiresResolvedExcludedRoutes() const = 0;
  virtual base::Error SetTunnelAddress(const std::string& tunnel_name,
                                       const base::Prefix& prefix) = 0;
  virtual bool SupportsExcluded() const = 0;
  // Included routes are told apart by destination alone.
  virtual bool SupportsNetworkRoutes() const = 0;
  // The source address takes part in comparing excluded routes.
  virtual bool UsesExcludedRouteSource() const = 0;
};

inline constexpr std::uint32_t kIncludedRouteMetric = 2;
inline constexpr std::uint32_t kExcludedRouteMetric = 1;

// What a routing handle's errors wrap when the host already has the route ("route exists") or
// does not have it ("no such route").
extern const base::Error ErrRouteExists;
extern const base::Error ErrRouteNotFound;

// One interface's routing handle. An unspecified next hop (0.0.0.0, ::) means on-link.
class RouteHandle {
 public:
  virtual ~RouteHandle() = default;
  virtual base::Error AddRoute(const base::Prefix& destination, const base::Addr& next_hop,
                               std::uint32_t metric) = 0;
  // The metric names the route exactly, so a route the host has at another metric stays.
  virtual base::Error DeleteRoute(const base::Prefix& destination, const base::Addr& next_hop,
                                  std::uint32_t metric) = 0;
};

// Finds the interface of a name: "interface %q does not exist" when there is none.
using RouteHandleResolver =
    std::function<base::Result<std::unique_ptr<RouteHandle>>(const std::string& name)>;

// The host's interfaces through rtnetlink.
base::Result<std::unique_ptr<RouteHandle>> ResolveRouteHandle(const std::string& name);

// The host applier over resolver (ResolveRouteHandle when empty).
std::shared_ptr<RouteApplier> NewHostRouteApplier(RouteHandleResolver resolver = {});

}  // namespace cv::platrt
