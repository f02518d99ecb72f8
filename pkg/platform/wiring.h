// The pieces of platform initialisation: building the managers from the host's constructors,
// the adapter that lets the route manager ask the network manager for underlay routes, and the
// feed that hands the host's local networks to the route manager.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "pkg/platform/platdns/manager.h"
#include "pkg/platform/platmasq/manager.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/snapshot.h"
#include "pkg/platform/platrt/route_applier.h"
#include "pkg/platform/platrt/route_manager.h"
#include "pkg/platform/platrt/underlay_router.h"
#include "pkg/platform/plattun/manager.h"

namespace cv::platform {

// How this host's managers are made.
struct HostConstructors {
  std::function<std::shared_ptr<platrt::RouteApplier>()> route_applier;
  std::function<std::shared_ptr<platnet::Manager>(const platnet::Config&)> network_manager;
  std::function<std::shared_ptr<plattun::Manager>()> tunnel_manager;
  std::function<std::shared_ptr<platmasq::Manager>()> masquerading_manager;
  std::function<std::shared_ptr<platdns::Manager>()> dns_manager;
};

// The constructors of the platform this program runs on.
HostConstructors HostDefaults();

struct Managers {
  std::shared_ptr<platrt::Manager> route;
  std::shared_ptr<platnet::Manager> network;
  std::shared_ptr<plattun::Manager> tunnel;
  std::shared_ptr<platmasq::Manager> masquerading;
  std::shared_ptr<platdns::Manager> dns;
};

// The route manager first; it becomes the network manager's excluded-route manager unless
// networking names another.
Managers CreateManagers(platnet::Config networking, const HostConstructors& host);

// The addresses of the interfaces that are up, running, and neither loopback, internal nor a
// tunnel, each masked to its network, in snapshot order (duplicates kept).
std::vector<base::Prefix> LocalNetworksFromSnapshot(const platnet::Snapshot& snapshot);

// The network manager as the route manager's underlay router.
std::shared_ptr<platrt::UnderlayRouter> NewRoutingUnderlayRouter(
    std::shared_ptr<platnet::Manager> network);

// Joins a route manager to a network manager: gives it the underlay router and runs the feed
// of local networks until the next Wire or the wiring's end.
class RoutingWiring {
 public:
  RoutingWiring() = default;
  RoutingWiring(const RoutingWiring&) = delete;
  RoutingWiring& operator=(const RoutingWiring&) = delete;
  ~RoutingWiring();

  // With either manager empty, only ends the previous feed.
  void Wire(const std::shared_ptr<platrt::Manager>& route,
            const std::shared_ptr<platnet::Manager>& network);

 private:
  base::Mutex mu_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);  // of the current feed
  std::jthread feed_;                        // guarded by mu_
};

}  // namespace cv::platform
