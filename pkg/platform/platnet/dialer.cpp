#include "pkg/platform/platnet/dialer.h"

#include <charconv>

#include "pkg/platform/platnet/logger.h"

namespace cv::platnet {

const base::Error ErrExcludedRoutesNotSupported =
    base::Error::New("excluded routes are not supported on this platform");

namespace {

// The connection handed out when a lease was taken: Close also gives the lease back, once.
class ExcludedRouteConn : public Conn {
 public:
  ExcludedRouteConn(std::unique_ptr<platnet::Conn> conn, std::shared_ptr<ExcludedRouteLease> lease,
                    RouteDecision route)
      : conn_(std::move(conn)), lease_(std::move(lease)), route_(std::move(route)) {}

  // Dropped without Close: the socket closes with the object, so the lease goes too.
  ~ExcludedRouteConn() override {
    if (base::Error error = Release()) {
      PackageLogger().Warnf("Failed to release excluded route for {}: {}", route_.target, error);
    }
  }

  boost::asio::ip::tcp::socket& Socket() override { return conn_->Socket(); }

  base::Error Close() override {
    base::Error closed = conn_->Close();
    base::Error released;
    if (base::Error error = Release()) {
      released = base::Errorf("release excluded route for {}: {}", route_.target, error);
    }
    if (closed && released) return base::Errorf("{}\n{}", closed, released);
    return closed ? closed : released;
  }

 private:
  base::Error Release() {
    if (released_.exchange(true)) return {};
    return lease_->Release(base::Background());
  }

  const std::unique_ptr<platnet::Conn> conn_;
  const std::shared_ptr<ExcludedRouteLease> lease_;
  const RouteDecision route_;
  std::atomic<bool> released_{false};
};

base::Result<std::uint16_t> DialPort(std::string_view address) {
  CV_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  const std::string& port = host_port.second;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
    return base::Errorf("address {}: invalid port", address);
  }
  return value;
}

}  // namespace

base::Error ConfigureDialerForRoute(DialConfig& config, const RouteDecision& route) {
  if (!route.source_address.IsValid()) return base::Error::New("route has no source address");
  base::Addr source = route.source_address.WithZone("");
  if (source.Is4In6()) source = source.Unmap();
  config.local_address = base::AddrPortFrom(std::move(source), 0);
  return {};
}

base::Result<base::Prefix> HostPrefix(const base::Addr& target) {
  if (!target.IsValid()) return base::Error::New("route has no target address");
  if (target.Is4() || target.Is4In6()) return base::PrefixFrom(target.Unmap(), 32);
  return base::PrefixFrom(target.WithZone(""), 128);
}

Dialer::Dialer(std::shared_ptr<Manager> manager,
               std::shared_ptr<ExcludedRouteManager> excluded_routes, DialSteps steps)
    : manager_(std::move(manager)),
      excluded_routes_(std::move(excluded_routes)),
      steps_(std::move(steps)) {}

base::Result<std::unique_ptr<Conn>> Dialer::DialContext(const base::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  CV_ASSIGN_OR_RETURN(DialResult result, Dial(ctx, network, address));
  return std::move(result.conn);
}

base::Result<DialResult> Dialer::DialWatchContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address,
                                                  RouteChangeCallback callback) {
  if (!callback) return base::Error::New("platnet dial watcher has no callback");
  CV_ASSIGN_OR_RETURN(DialResult result, Dial(ctx, network, address));
  // The watch belongs to the connection's user, not to the dial: it does not end with ctx.
  base::Result<StopFunc> stop =
      manager_->WatchRoute(base::Background(), std::string(address), std::move(callback));
  if (!stop.ok()) {
    result.conn->Close().IgnoreError();
    return stop.error();
  }
  result.stop_watch = std::move(stop).value();
  return result;
}

base::Result<std::shared_ptr<ExcludedRouteLease>> Dialer::AcquireExcludedRoute(
    const base::Context& ctx, const RouteDecision& route) {
  if (!excluded_routes_) return std::shared_ptr<ExcludedRouteLease>();
  CV_ASSIGN_OR_RETURN(base::Prefix prefix, HostPrefix(route.target));
  base::Result<std::shared_ptr<ExcludedRouteLease>> lease =
      excluded_routes_->AcquireExcludedRoute(ctx, prefix);
  if (lease.ok()) {
    PackageLogger().Debugf("Acquired excluded route for underlay target {}", prefix);
    return lease;
  }
  if (lease.error().Is(ErrExcludedRoutesNotSupported)) {
    if (!unsupported_excluded_logged_.exchange(true)) {
      PackageLogger().Warn(
          "Excluded routes are not supported on this platform; route-aware dials will continue "
          "with socket binding only");
    }
    return std::shared_ptr<ExcludedRouteLease>();
  }
  return base::Errorf("acquire excluded route for {}: {}", prefix, lease.error());
}

base::Result<DialResult> Dialer::Dial(const base::Context& ctx, std::string_view network,
                                      std::string_view address) {
  CV_ASSIGN_OR_RETURN(std::uint16_t port, DialPort(address));
  ResolvedTargets resolved = ResolveRouteTargets(ctx, network, address, steps_.lookup_host);
  if (resolved.error) return resolved.error;

  std::optional<RouteDecision> chosen;
  base::Error last;
  for (const base::Addr& candidate : resolved.addresses) {
    base::Result<RouteDecision> decision = manager_->RouteTo(ctx, candidate);
    if (decision.ok()) {
      chosen = std::move(decision).value();
      if (!chosen->target.IsValid()) chosen->target = candidate;
      break;
    }
    last = decision.error();
  }
  if (!chosen) {
    // The manager's error names the address already: only a host name adds its own.
    if (base::ParseAddr(resolved.label).ok()) return last;
    return base::Errorf("route to {}: {}", resolved.label, last);
  }
  const RouteDecision& route = *chosen;

  CV_ASSIGN_OR_RETURN(std::shared_ptr<ExcludedRouteLease> lease, AcquireExcludedRoute(ctx, route));
  auto give_back = [&] {
    if (!lease) return;
    if (base::Error error = lease->Release(base::Background())) {
      PackageLogger().Warnf("Failed to release excluded route for {}: {}", route.target, error);
    }
  };

  DialConfig config;
  if (base::Error error = steps_.configure(config, route)) {
    give_back();
    return error;
  }
  PackageLogger().Debugf("Dialing {} over underlay route {}", address, route.BindingString());
  // The address whose route was chosen and leased, not the host name again: a second lookup
  // may answer another address, one the lease does not keep off the tunnel.
  base::Result<std::unique_ptr<Conn>> conn =
      steps_.dial(ctx, config, network, base::AddrPortFrom(route.target, port));
  if (!conn.ok()) {
    give_back();
    return conn.error();
  }
  DialResult result;
  result.route = route;
  result.conn =
      lease ? std::make_unique<ExcludedRouteConn>(std::move(conn).value(), std::move(lease), route)
            : std::move(conn).value();
  return result;
}

}  // namespace cv::platnet
