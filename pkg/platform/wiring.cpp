#include "pkg/platform/wiring.h"

#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace cv::platform {
namespace {

platrt::UnderlayRoute FromDecision(const platnet::RouteDecision& decision) {
  return {decision.target, decision.interface_name, decision.source_address, decision.gateway};
}

platnet::RouteChangeCallback ChangeCallback(
    const base::Addr& target, std::function<void(const platrt::UnderlayRouteChange&)> callback) {
  return [target, callback = std::move(callback)](const platnet::RouteChange& change) {
    // The watched address, not the change's own label.
    callback({target, FromDecision(change.previous), FromDecision(change.current)});
  };
}

// Holds the network manager weakly: the network manager holds the route manager (as its
// excluded-route manager), which holds this router.
class RoutingUnderlayRouter : public platrt::UnderlayRouter {
 public:
  explicit RoutingUnderlayRouter(std::shared_ptr<platnet::Manager> network)
      : network_(std::move(network)) {}

  base::Result<platrt::UnderlayRoute> RouteTo(const base::Context& ctx,
                                              const base::Addr& address) override {
    CV_ASSIGN_OR_RETURN(std::shared_ptr<platnet::Manager> network, Network());
    base::Result<platnet::RouteDecision> decision = network->RouteTo(ctx, address);
    if (!decision.ok()) return decision.error();
    return FromDecision(*decision);
  }

  base::Result<std::vector<platrt::UnderlayRoute>> RouteToMultiple(
      const base::Context& ctx, const std::vector<base::Addr>& addresses) override {
    CV_ASSIGN_OR_RETURN(std::shared_ptr<platnet::Manager> network, Network());
    const platnet::RouteResults results = network->RouteToMultiple(ctx, addresses);
    std::vector<platrt::UnderlayRoute> routes;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i < results.errors.size() && results.errors[i]) return results.errors[i];
      if (i >= results.decisions.size()) {
        return base::Errorf("no route decision for {}", addresses[i]);
      }
      routes.push_back(FromDecision(results.decisions[i]));
    }
    return routes;
  }

  base::Result<platrt::StopFunc> WatchRoute(
      const base::Context& ctx, const base::Addr& address,
      std::function<void(const platrt::UnderlayRouteChange&)> callback) override {
    CV_ASSIGN_OR_RETURN(std::shared_ptr<platnet::Manager> network, Network());
    base::Result<platnet::StopFunc> stop =
        network->WatchRoute(ctx, address, ChangeCallback(address, std::move(callback)));
    if (!stop.ok()) return stop.error();
    return platrt::StopFunc(std::move(*stop));
  }

  base::Result<std::vector<platrt::StopFunc>> WatchRouteMultiple(
      const base::Context& ctx, std::vector<platrt::WatchRouteRequest> requests) override {
    if (requests.empty()) return std::vector<platrt::StopFunc>();
    CV_ASSIGN_OR_RETURN(std::shared_ptr<platnet::Manager> network, Network());
    std::vector<base::Addr> targets;
    std::vector<platnet::RouteChangeCallback> callbacks;
    for (platrt::WatchRouteRequest& request : requests) {
      targets.push_back(request.target);
      callbacks.push_back(ChangeCallback(request.target, std::move(request.callback)));
    }
    base::Result<std::vector<platnet::StopFunc>> stops =
        network->WatchRouteMultiple(ctx, targets, std::move(callbacks));
    if (!stops.ok()) return stops.error();
    return std::vector<platrt::StopFunc>(stops->begin(), stops->end());
  }

 private:
  base::Result<std::shared_ptr<platnet::Manager>> Network() const {
    std::shared_ptr<platnet::Manager> network = network_.lock();
    if (!network) return base::Error::New("the network manager is gone");
    return network;
  }

  const std::weak_ptr<platnet::Manager> network_;
};

void Feed(const base::Context& ctx, const std::shared_ptr<platnet::Manager>& network,
          const std::shared_ptr<platrt::Manager>& route) {
  auto [snapshots, unsubscribe] = network->Subscribe(ctx, 4);
  for (;;) {
    base::Result<platnet::Snapshot> snapshot = snapshots->Recv(ctx);
    if (!snapshot.ok()) break;  // the wiring ended, or the subscription did
    // The route manager logs what it withholds or restores; its result is not needed here.
    route->SetLocalNetworks(base::Background(), LocalNetworksFromSnapshot(*snapshot)).IgnoreError();
  }
  unsubscribe();
}

}  // namespace

Managers CreateManagers(platnet::Config networking, const HostConstructors& host) {
  Managers managers;
  managers.route = platrt::NewManager(host.route_applier());
  if (!networking.excluded_routes) networking.excluded_routes = managers.route;
  managers.network = host.network_manager(networking);
  managers.tunnel = host.tunnel_manager();
  managers.masquerading = host.masquerading_manager();
  managers.dns = host.dns_manager();
  return managers;
}

std::vector<base::Prefix> LocalNetworksFromSnapshot(const platnet::Snapshot& snapshot) {
  std::vector<base::Prefix> networks;
  for (const platnet::Interface& interface : snapshot.interfaces) {
    if (interface.is_loopback || interface.is_internal || interface.kind == platnet::kKindTunnel ||
        !interface.is_up || !interface.is_running) {
      continue;
    }
    for (const base::Prefix& address : interface.addresses) {
      if (const base::Prefix network = address.Masked(); network.IsValid()) {
        networks.push_back(network);
      }
    }
  }
  return networks;
}

std::shared_ptr<platrt::UnderlayRouter> NewRoutingUnderlayRouter(
    std::shared_ptr<platnet::Manager> network) {
  return std::make_shared<RoutingUnderlayRouter>(std::move(network));
}

RoutingWiring::~RoutingWiring() { Wire(nullptr, nullptr); }

void RoutingWiring::Wire(const std::shared_ptr<platrt::Manager>& route,
                         const std::shared_ptr<platnet::Manager>& network) {
  base::CancelFunc previous_cancel;
  std::jthread previous_feed;
  {
    base::MutexLock lock(mu_);
    previous_cancel = std::exchange(cancel_, nullptr);
    previous_feed = std::exchange(feed_, std::jthread());
    if (route && network) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel_ = std::move(cancel);
      route->SetUnderlayRouter(NewRoutingUnderlayRouter(network));
      feed_ = std::jthread([ctx = ctx, network, route] {
        base::SetThreadName("platform-feed");
        Feed(ctx, network, route);
      });
    }
  }
  if (previous_cancel) previous_cancel();
  if (previous_feed.joinable()) previous_feed.join();
}

}  // namespace cv::platform
