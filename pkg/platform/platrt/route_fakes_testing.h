// For this package's tests: a route applier that records its calls as text and fails those it
// is told to, and an underlay router that answers from a table and lets the test fire changes.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "pkg/platform/platrt/route_applier.h"
#include "pkg/platform/platrt/underlay_router.h"

namespace cv::platrt::testing {

class FakeApplier : public RouteApplier {
 public:
  // Calls whose text is in failing fail with "host refused".
  std::set<std::string> failing;
  bool supports_excluded = true;

  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  base::Error AddExcludedRoute(const std::string& tunnel,
                               const AppliedExcludedRoute& route) override {
    return Record("add excluded " + tunnel + " " + ExcludedRouteLogString(route));
  }
  base::Error AddIncludedRoute(const std::string& tunnel, const IncludedRoute& route) override {
    return Record("add included " + tunnel + " " + IncludedText(route));
  }
  base::Error ClearTunnelAddress(const std::string& tunnel, const base::Prefix& prefix) override {
    return Record("clear address " + tunnel + " " + prefix.String());
  }
  base::Error RemoveExcludedRoute(const std::string& tunnel,
                                  const AppliedExcludedRoute& route) override {
    return Record("remove excluded " + tunnel + " " + ExcludedRouteLogString(route));
  }
  base::Error RemoveIncludedRoute(const std::string& tunnel, const IncludedRoute& route) override {
    return Record("remove included " + tunnel + " " + IncludedText(route));
  }
  bool RequiresResolvedExcludedRoutes() const override { return true; }
  base::Error SetTunnelAddress(const std::string& tunnel, const base::Prefix& prefix) override {
    return Record("set address " + tunnel + " " + prefix.String());
  }
  bool SupportsExcluded() const override { return supports_excluded; }
  bool SupportsNetworkRoutes() const override { return false; }
  bool UsesExcludedRouteSource() const override { return false; }

 private:
  static std::string IncludedText(const IncludedRoute& route) {
    return route.destination.String() + " via " + route.next_hop.String();
  }
  base::Error Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (failing.count(call) != 0) return base::Error::New("host refused");
    return {};
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeUnderlayRouter : public UnderlayRouter {
 public:
  // The route every address takes unless routes names it.
  UnderlayRoute fallback{
      {}, "eth0", base::MustParseAddr("192.168.1.20"), base::MustParseAddr("192.168.1.1")};
  std::map<base::Addr, UnderlayRoute> routes;
  base::Error route_error;
  base::Error watch_error;

  base::Result<UnderlayRoute> RouteTo(const base::Context&, const base::Addr& address) override {
    if (route_error) return route_error;
    return Route(address);
  }
  base::Result<std::vector<UnderlayRoute>> RouteToMultiple(
      const base::Context&, const std::vector<base::Addr>& addresses) override {
    ++route_lookups;
    if (route_error) return route_error;
    std::vector<UnderlayRoute> result;
    for (const base::Addr& address : addresses) result.push_back(Route(address));
    return result;
  }
  base::Result<StopFunc> WatchRoute(const base::Context&, const base::Addr&,
                                    std::function<void(const UnderlayRouteChange&)>) override {
    return base::Error::New("not used by the manager");
  }
  base::Result<std::vector<StopFunc>> WatchRouteMultiple(
      const base::Context&, std::vector<WatchRouteRequest> requests) override {
    if (watch_error) return watch_error;
    std::vector<StopFunc> stops;
    for (WatchRouteRequest& request : requests) {
      const int id = next_id_++;
      watched.push_back(request.target.String());
      watches_[id] = std::move(request);
      stops.push_back([this, id] { watches_.erase(id); });
    }
    return stops;
  }

  // Calls the callbacks of the live watches of target, as the router's task would.
  void Change(const base::Addr& target) {
    std::vector<std::function<void(const UnderlayRouteChange&)>> callbacks;
    for (const auto& [id, request] : watches_) {
      if (request.target == target) callbacks.push_back(request.callback);
    }
    for (const auto& callback : callbacks) callback(UnderlayRouteChange{target, {}, Route(target)});
  }
  std::set<std::string> LiveWatches() const {
    std::set<std::string> live;
    for (const auto& [id, request] : watches_) live.insert(request.target.String());
    return live;
  }

  int route_lookups = 0;
  std::vector<std::string> watched;  // every target ever registered, in order

 private:
  UnderlayRoute Route(const base::Addr& address) const {
    auto it = routes.find(address);
    UnderlayRoute route = it == routes.end() ? fallback : it->second;
    route.target = address;
    return route;
  }

  std::map<int, WatchRouteRequest> watches_;
  int next_id_ = 0;
};

}  // namespace cv::platrt::testing
