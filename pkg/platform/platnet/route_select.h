// Underlay route selection: of the host's route table rows that contain a destination and leave
// through an underlay interface, the longest prefix wins, then the lowest metric, then the row
// read first, then the interface name in byte order. Free of shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/provider.h"
#include "pkg/platform/platnet/snapshot.h"

namespace cv::platnet {

// One route that could carry the traffic.
struct UnderlayRouteCandidate {
  base::Addr target;
  std::string interface_name;
  // The interface's first address of the destination's family; unset when it has none.
  base::Addr source_address;
  base::Addr gateway;  // unset for on-link routes
  int prefix_bits = 0;
  std::int64_t metric = 0;  // the row's own metric
  int order = 0;            // the row's position in the table as read
};

base::Result<RouteDecision> SelectBestUnderlayRoute(
    const std::vector<UnderlayRouteCandidate>& candidates);

// The route towards destination from one read of the route table over interfaces.
base::Result<RouteDecision> RouteFromTable(const base::Addr& destination,
                                           const std::vector<RouteRow>& rows,
                                           const std::vector<Interface>& interfaces);

// The host provider's lookups: the single one reads the route table on every call, the batch
// one collects the interfaces and reads the table once for all destinations.
base::Result<RouteDecision> WindowsRouteTo(const HostOps& ops, const base::Addr& destination,
                                           const std::vector<Interface>& interfaces);
RouteResults WindowsRouteToMultiple(const HostOps& ops,
                                    const std::vector<base::Addr>& destinations);

}  // namespace cv::platnet
