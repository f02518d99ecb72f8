// Providers: where the network manager gets its facts about the host. A provider lists the
// interfaces as a Snapshot, finds the underlay route towards a destination and tells when the
// host's addresses or routes change. Providers keep no mutable state between calls: every
// operation may run on several threads at once, each collecting afresh.
#pragma once

#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/config.h"
#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {

// One decision and one error per destination, in input order.
struct RouteResults {
  std::vector<RouteDecision> decisions;
  std::vector<base::Error> errors;
};

class Provider {
 public:
  virtual ~Provider() = default;

  virtual base::Result<RouteDecision> RouteTo(const base::Context& ctx,
                                              const base::Addr& destination) = 0;
  virtual RouteResults RouteToMultiple(const base::Context& ctx,
                                       const std::vector<base::Addr>& destinations) = 0;
  // Interfaces sorted by name and the OS default route; collection_complete false, updated_at
  // unset.
  virtual base::Result<platnet::Snapshot> Snapshot(const base::Context& ctx) = 0;
  // A queue (capacity 1, always holding the newest) that receives a fresh snapshot after the
  // host's addresses or routes changed; closed when ctx ends.
  virtual base::Result<base::ChanPtr<platnet::Snapshot>> Watch(const base::Context& ctx) = 0;
};

// The host provider: route table lookups and change notifications (with config's debounce)
// over ops. config has its defaults applied here.
std::shared_ptr<Provider> NewWindowsProvider(const Config& config, HostOps ops = DefaultHostOps());

// Fails everything with "platform networking is not supported".
std::shared_ptr<Provider> NewNoopProvider();

}  // namespace cv::platnet
