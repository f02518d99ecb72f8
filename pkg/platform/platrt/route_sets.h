// Normal forms, orders and differences of route lists, as the route manager compares them.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platrt/routes.h"

namespace cv::platrt {

// Masked destinations, plain IPv4 next hops, one route per destination, in included-route order.
base::Result<std::vector<IncludedRoute>> NormalizeIncludedRoutes(
    const std::vector<IncludedRoute>& routes);
// Masked, without duplicates, in prefix order.
base::Result<std::vector<base::Prefix>> NormalizeExcludedPrefixes(
    const std::vector<base::Prefix>& prefixes);
base::Result<base::Prefix> NormalizeExcludedPrefix(const base::Prefix& prefix);

// The address whose underlay route an excluded prefix takes: its first, as plain IPv4 when
// IPv4-mapped.
base::Addr ExcludedTarget(const base::Prefix& prefix);

// By destination, then next hop.
bool IncludedRouteLess(const IncludedRoute& a, const IncludedRoute& b);
// By destination, interface name, gateway, then source address.
bool ExcludedRouteLess(const AppliedExcludedRoute& a, const AppliedExcludedRoute& b);

// The routes of a that b lacks (whole routes, or destinations when by_destination), sorted.
std::vector<IncludedRoute> IncludedDifference(const std::vector<IncludedRoute>& a,
                                              const std::vector<IncludedRoute>& b,
                                              bool by_destination);
// The routes of a that b lacks, sources left out of the comparison unless use_source; sorted.
std::vector<AppliedExcludedRoute> ExcludedDifference(const std::vector<AppliedExcludedRoute>& a,
                                                     const std::vector<AppliedExcludedRoute>& b,
                                                     bool use_source);

// Members' texts in order, one per line; a single member unchanged; success when empty. Every
// member stays findable with Is().
base::Error CombineErrors(const std::vector<base::Error>& errors);

}  // namespace cv::platrt
