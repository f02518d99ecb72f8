// The underlay dialer opens the agent's own connections (controller uplink, relays, relay
// probes, the layer-4 gateway) so that they leave over the underlay, never through the tunnel:
// it looks up the underlay route towards the destination, takes an excluded-route lease on the
// destination's host prefix, binds the route's source address (no interface binding), connects
// to the very address whose route it leased, and gives the lease back when the connection is
// closed. A Dialer may be used by several threads at once; its dials block the calling thread
// (never call them from an executor handler).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/conn.h"
#include "pkg/platform/platnet/excluded_route.h"
#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {

struct DialResult {
  std::unique_ptr<platnet::Conn> conn;
  RouteDecision route;  // the route the dial used
  StopFunc stop_watch;  // ends the route watch; set by DialWatchContext only
};

// Sets the dial up for the route: by default binds its source address with port 0 ("route has
// no source address" when it has none).
using ConfigureDialerFunc = std::function<base::Error(DialConfig&, const RouteDecision&)>;
using DialFunc = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context&, const DialConfig&, std::string_view network, const base::AddrPort&)>;

base::Error ConfigureDialerForRoute(DialConfig& config, const RouteDecision& route);

// The steps of a dial that tests replace.
struct DialSteps {
  ConfigureDialerFunc configure = ConfigureDialerForRoute;
  DialFunc dial = DialTCP;
  LookupHostFunc lookup_host = LookupHost;
};

// The host prefix of a route target: /32 for IPv4 (also IPv4-mapped), /128 without zone for
// IPv6; "route has no target address" for none.
base::Result<base::Prefix> HostPrefix(const base::Addr& target);

class Dialer {
 public:
  // excluded_routes may be null: dials then take no lease.
  Dialer(std::shared_ptr<Manager> manager, std::shared_ptr<ExcludedRouteManager> excluded_routes,
         DialSteps steps = {});

  // network is "tcp", "tcp4" or "tcp6"; address is "host:port" (host a name or an address).
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address);
  // DialContext, then a watch of the route towards address that calls callback when its binding
  // changes. The watch outlives ctx; stop_watch ends it. Closing the connection does not end the
  // watch, and stopping the watch does not close the connection.
  base::Result<DialResult> DialWatchContext(const base::Context& ctx, std::string_view network,
                                            std::string_view address, RouteChangeCallback callback);

 private:
  base::Result<DialResult> Dial(const base::Context& ctx, std::string_view network,
                                std::string_view address);
  // The lease for the route (none when the host cannot install excluded routes or there is no
  // excluded-route manager).
  base::Result<std::shared_ptr<ExcludedRouteLease>> AcquireExcludedRoute(
      const base::Context& ctx, const RouteDecision& route);

  const std::shared_ptr<Manager> manager_;
  const std::shared_ptr<ExcludedRouteManager> excluded_routes_;
  const DialSteps steps_;
  std::atomic<bool> unsupported_excluded_logged_{false};
};

}  // namespace cv::platnet
