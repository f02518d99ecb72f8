// The routing projection: the resolved policy's operational routes from this node to a network,
// through a usable peer, as the included routes the host sends into the tunnel. A pure function
// of the snapshot; what it accepts and rejects, and why, goes to the log.
#pragma once

#include <string_view>
#include <vector>

#include "logging/level.h"
#include "logging/logger.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platrt/routes.h"

namespace cv::component::routing {

// One included route per destination prefix of every accepted route, with the peer's tunnel
// address as next hop, sorted and without duplicates. A destination that the accepted routes
// give two next hops is left out with a warning, so that the rest can be applied.
std::vector<platrt::IncludedRoute> BuildPlatformIncludedRoutesFromSnapshot(
    const logging::Logger& log, const connectivity::ResolvedPolicySnapshot& snapshot);

// Sorts by destination address, prefix length, then next hop, and drops equal neighbours.
std::vector<platrt::IncludedRoute> NormalizeIncludedRoutesForProjection(
    std::vector<platrt::IncludedRoute> routes);

// "<title>: <empty>", or "<title>:" and one "  <destination> -> <next hop>" line per route.
void LogIncludedRoutes(const logging::Logger& log, logging::Level level, std::string_view title,
                       const std::vector<platrt::IncludedRoute>& routes);

}  // namespace cv::component::routing
