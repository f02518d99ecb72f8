// The network manager: the agent's single owner of the host network snapshot. It refreshes the
// snapshot from a provider by polling and on change notifications, publishes every changed
// snapshot to subscribers after a short debounce, answers which underlay route leads to a
// target, watches routes and calls back when their binding changes, and hands out underlay
// dialers. One instance per process; every operation is safe from any thread. The loop and all
// route watches share one thread of the manager, started where the manager is made: refreshes,
// route checks and callbacks run there one at a time, so a callback must not block.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/provider.h"
#include "pkg/platform/platnet/route_target.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {

class Dialer;

// Ends a subscription or a route watch; runs its effect once however often it is called, from
// any thread.
using StopFunc = std::function<void()>;
using RouteChangeCallback = std::function<void(const RouteChange&)>;

class Manager {
 public:
  virtual ~Manager() = default;

  // A new underlay dialer bound to this manager and its excluded-route manager.
  virtual std::shared_ptr<platnet::Dialer> Dialer() = 0;
  // The underlay route towards target: the first of its destinations that has one. Blocks
  // (a host name is resolved under ctx).
  virtual base::Result<RouteDecision> RouteTo(const base::Context& ctx,
                                              const RouteTarget& target) = 0;
  virtual RouteResults RouteToMultiple(const base::Context& ctx,
                                       const std::vector<base::Addr>& addresses) = 0;
  // A copy of the current snapshot.
  virtual platnet::Snapshot Snapshot() = 0;
  // Reference counted: the first Start collects at once and starts the loop, later ones count.
  virtual base::Error Start(const base::Context& ctx) = 0;
  // The Stop that matches the first Start ends the loop and waits for it.
  virtual void Stop() = 0;
  // A queue (capacity 32 when capacity <= 0) that first holds the current snapshot and then
  // every published one (newer ones are lost when it is full); closed when the subscription
  // ends through the returned function or ctx.
  virtual std::pair<base::ChanPtr<platnet::Snapshot>, StopFunc> Subscribe(const base::Context& ctx,
                                                                          int capacity) = 0;
  // Watches the route towards target and calls callback when its interface, source or gateway
  // changes. Fails when there is no callback or no route to target now.
  virtual base::Result<StopFunc> WatchRoute(const base::Context& ctx, const RouteTarget& target,
                                            RouteChangeCallback callback) = 0;
  // One watch over several addresses, one callback and one stop function per address.
  virtual base::Result<std::vector<StopFunc>> WatchRouteMultiple(
      const base::Context& ctx, const std::vector<base::Addr>& targets,
      std::vector<RouteChangeCallback> callbacks) = 0;
};

// Over the host provider (route table, change notifications).
std::shared_ptr<Manager> NewManagerWindows(const Config& config);
// Over a provider that fails everything with "platform networking is not supported".
std::shared_ptr<Manager> NewManagerNoop(const Config& config);

}  // namespace cv::platnet
