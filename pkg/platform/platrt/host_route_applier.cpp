#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/platrt/route_applier.h"

namespace cv::platrt {

const base::Error ErrRouteExists = base::Error::New("route exists");
const base::Error ErrRouteNotFound = base::Error::New("no such route");

namespace {

base::Addr UnspecifiedOf(const base::Prefix& destination) {
  return destination.Addr().Is4() ? base::IPv4Unspecified() : base::IPv6Unspecified();
}

// The host routes that carry an included route. A default route goes in as its two halves
// (0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1): being longer, they win over the host's own
// default route whatever its metric, and leave it in place for when the tunnel goes.
std::vector<base::Prefix> HostPrefixesOf(const base::Prefix& destination) {
  if (destination.Bits() != 0) return {destination};
  if (destination.Addr().Is4()) {
    return {base::PrefixFrom(base::IPv4Unspecified(), 1),
            base::PrefixFrom(base::AddrFrom4({0x80, 0, 0, 0}), 1)};
  }
  std::array<std::uint8_t, 16> upper{};
  upper[0] = 0x80;
  return {base::PrefixFrom(base::IPv6Unspecified(), 1),
          base::PrefixFrom(base::AddrFrom16(upper), 1)};
}

class HostRouteApplier : public RouteApplier {
 public:
  explicit HostRouteApplier(RouteHandleResolver resolver) : resolver_(std::move(resolver)) {}

  base::Error AddExcludedRoute(const std::string&, const AppliedExcludedRoute& route) override {
    CV_RETURN_IF_ERROR(CheckExcluded(route));
    CV_ASSIGN_OR_RETURN(std::unique_ptr<RouteHandle> handle, ResolveUnderlay(route));
    Log().Debugf("Adding excluded route: {}", ExcludedRouteLogString(route));
    base::Error err =
        handle->AddRoute(route.destination, ExcludedNextHop(route), kExcludedRouteMetric);
    if (err && !err.Is(ErrRouteExists)) {
      return base::Errorf("adding excluded route for {}: {}", base::Quote(route.interface_name),
                          err);
    }
    return {};
  }

  base::Error AddIncludedRoute(const std::string& tunnel_name,
                               const IncludedRoute& route) override {
    CV_RETURN_IF_ERROR(CheckIncluded(route));
    CV_ASSIGN_OR_RETURN(std::unique_ptr<RouteHandle> handle, ResolveTunnel(tunnel_name));
    Log().Debugf("Adding included route: {}", IncludedRouteLogString(tunnel_name, route));
    std::vector<base::Prefix> added;
    for (const base::Prefix& prefix : HostPrefixesOf(route.destination)) {
      base::Error err = handle->AddRoute(prefix, route.next_hop, kIncludedRouteMetric);
      if (err && !err.Is(ErrRouteExists)) {
        // A route that did not go in leaves nothing of itself on the host.
        for (const base::Prefix& half : added) {
          handle->DeleteRoute(half, route.next_hop, kIncludedRouteMetric).IgnoreError();
        }
        return base::Errorf("adding included route for {}: {}", base::Quote(tunnel_name), err);
      }
      if (!err) added.push_back(prefix);
    }
    return {};
  }

  base::Error ClearTunnelAddress(const std::string&, const base::Prefix& prefix) override {
    return CheckTunnelAddress(prefix);
  }

  base::Error RemoveExcludedRoute(const std::string&, const AppliedExcludedRoute& route) override {
    CV_RETURN_IF_ERROR(CheckExcluded(route));
    CV_ASSIGN_OR_RETURN(std::unique_ptr<RouteHandle> handle, ResolveUnderlay(route));
    Log().Debugf("Removing excluded route: {}", ExcludedRouteLogString(route));
    base::Error err =
        handle->DeleteRoute(route.destination, ExcludedNextHop(route), kExcludedRouteMetric);
    if (err && !err.Is(ErrRouteNotFound)) {
      return base::Errorf("deleting excluded route for {}: {}", base::Quote(route.interface_name),
                          err);
    }
    return {};
  }

  base::Error RemoveIncludedRoute(const std::string& tunnel_name,
                                  const IncludedRoute& route) override {
    CV_RETURN_IF_ERROR(CheckIncluded(route));
    CV_ASSIGN_OR_RETURN(std::unique_ptr<RouteHandle> handle, ResolveTunnel(tunnel_name));
    Log().Debugf("Removing included route: {}", IncludedRouteLogString(tunnel_name, route));
    // Every part is tried; one that stays makes the route stay applied, and the next removal
    // finds the others gone.
    base::Error first;
    for (const base::Prefix& prefix : HostPrefixesOf(route.destination)) {
      base::Error err = handle->DeleteRoute(prefix, route.next_hop, kIncludedRouteMetric);
      if (err && !err.Is(ErrRouteNotFound) && !first) first = err;
    }
    if (first) {
      return base::Errorf("deleting included route for {}: {}", base::Quote(tunnel_name), first);
    }
    return {};
  }

  bool RequiresResolvedExcludedRoutes() const override { return true; }

  base::Error SetTunnelAddress(const std::string&, const base::Prefix& prefix) override {
    return CheckTunnelAddress(prefix);
  }

  bool SupportsExcluded() const override { return true; }
  bool SupportsNetworkRoutes() const override { return false; }
  bool UsesExcludedRouteSource() const override { return false; }

 private:
  // The tunnel component gives the tunnel interface its address; routes only need it valid.
  static base::Error CheckTunnelAddress(const base::Prefix& prefix) {
    if (!prefix.IsValid()) return base::Errorf("invalid tunnel address: {}", prefix);
    return {};
  }

  static base::Error CheckIncluded(const IncludedRoute& route) {
    if (!route.destination.IsValid() || !route.next_hop.IsValid()) {
      return base::Errorf("invalid included route: destination={} nextHop={}", route.destination,
                          route.next_hop);
    }
    return {};
  }

  static base::Error CheckExcluded(const AppliedExcludedRoute& route) {
    if (route.interface_name.empty()) {
      return base::Errorf("excluded route {} has no interface", route.destination);
    }
    if (!route.destination.IsValid()) {
      return base::Errorf("excluded route has invalid destination: {}", route.destination);
    }
    return {};
  }

  // The gateway, or the unspecified address (on-link) when there is none.
  static base::Addr ExcludedNextHop(const AppliedExcludedRoute& route) {
    return route.gateway.IsValid() ? route.gateway : UnspecifiedOf(route.destination);
  }

  static std::string IncludedRouteLogString(const std::string& tunnel_name,
                                            const IncludedRoute& route) {
    return route.destination.String() + " dev " + tunnel_name;
  }

  base::Result<std::unique_ptr<RouteHandle>> ResolveTunnel(const std::string& name) const {
    base::Result<std::unique_ptr<RouteHandle>> handle = resolver_(name);
    if (!handle.ok()) {
      return base::Errorf("resolving tunnel interface {}: {}", base::Quote(name), handle.error());
    }
    return handle;
  }

  base::Result<std::unique_ptr<RouteHandle>> ResolveUnderlay(
      const AppliedExcludedRoute& route) const {
    base::Result<std::unique_ptr<RouteHandle>> handle = resolver_(route.interface_name);
    if (!handle.ok()) {
      return base::Errorf("resolving underlay interface {}: {}", base::Quote(route.interface_name),
                          handle.error());
    }
    return handle;
  }

  const RouteHandleResolver resolver_;
};

}  // namespace

std::shared_ptr<RouteApplier> NewHostRouteApplier(RouteHandleResolver resolver) {
  if (!resolver) resolver = ResolveRouteHandle;
  return std::make_shared<HostRouteApplier>(std::move(resolver));
}

}  // namespace cv::platrt
