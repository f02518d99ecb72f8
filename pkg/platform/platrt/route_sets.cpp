#include "pkg/platform/platrt/route_sets.h"

#include <algorithm>
#include <map>
#include <set>

namespace cv::platrt {
namespace {

bool SameIncluded(const IncludedRoute& a, const IncludedRoute& b, bool by_destination) {
  return a.destination == b.destination && (by_destination || a.next_hop == b.next_hop);
}

bool SameExcluded(const AppliedExcludedRoute& a, const AppliedExcludedRoute& b, bool use_source) {
  return a.destination == b.destination && a.interface_name == b.interface_name &&
         a.gateway == b.gateway && (!use_source || a.source_address == b.source_address);
}

}  // namespace

base::Result<std::vector<IncludedRoute>> NormalizeIncludedRoutes(
    const std::vector<IncludedRoute>& routes) {
  std::map<base::Prefix, base::Addr> next_hops;
  for (const IncludedRoute& route : routes) {
    const base::Prefix destination = route.destination.Masked();
    if (!destination.IsValid()) {
      return base::Errorf("included route prefix {} is invalid", destination);
    }
    if (!route.next_hop.IsValid()) {
      return base::Errorf("included route next hop {} is invalid", route.next_hop);
    }
    const base::Addr next_hop = route.next_hop.Unmap();
    auto [it, inserted] = next_hops.emplace(destination, next_hop);
    if (!inserted && it->second != next_hop) {
      return base::Errorf("included route {} has conflicting next hops: {} and {}", destination,
                          it->second, next_hop);
    }
  }
  std::vector<IncludedRoute> normalized;
  for (const auto& [destination, next_hop] : next_hops) {
    normalized.push_back(IncludedRoute{destination, next_hop});
  }
  return normalized;  // the map's order is included-route order: one route per destination
}

base::Result<base::Prefix> NormalizeExcludedPrefix(const base::Prefix& prefix) {
  const base::Prefix masked = prefix.Masked();
  if (!masked.IsValid()) return base::Errorf("excluded route prefix {} is invalid", masked);
  return masked;
}

base::Result<std::vector<base::Prefix>> NormalizeExcludedPrefixes(
    const std::vector<base::Prefix>& prefixes) {
  std::set<base::Prefix> normalized;
  for (const base::Prefix& prefix : prefixes) {
    CV_ASSIGN_OR_RETURN(base::Prefix masked, NormalizeExcludedPrefix(prefix));
    normalized.insert(masked);
  }
  return std::vector<base::Prefix>(normalized.begin(), normalized.end());
}

base::Addr ExcludedTarget(const base::Prefix& prefix) { return prefix.Masked().Addr().Unmap(); }

bool IncludedRouteLess(const IncludedRoute& a, const IncludedRoute& b) {
  if (int c = a.destination.Compare(b.destination); c != 0) return c < 0;
  return a.next_hop.Compare(b.next_hop) < 0;
}

bool ExcludedRouteLess(const AppliedExcludedRoute& a, const AppliedExcludedRoute& b) {
  if (int c = a.destination.Compare(b.destination); c != 0) return c < 0;
  if (a.interface_name != b.interface_name) return a.interface_name < b.interface_name;
  if (int c = a.gateway.Compare(b.gateway); c != 0) return c < 0;
  return a.source_address.Compare(b.source_address) < 0;
}

std::vector<IncludedRoute> IncludedDifference(const std::vector<IncludedRoute>& a,
                                              const std::vector<IncludedRoute>& b,
                                              bool by_destination) {
  std::vector<IncludedRoute> difference;
  for (const IncludedRoute& route : a) {
    const bool in_b = std::any_of(b.begin(), b.end(), [&](const IncludedRoute& other) {
      return SameIncluded(route, other, by_destination);
    });
    if (!in_b) difference.push_back(route);
  }
  std::sort(difference.begin(), difference.end(), IncludedRouteLess);
  return difference;
}

std::vector<AppliedExcludedRoute> ExcludedDifference(const std::vector<AppliedExcludedRoute>& a,
                                                     const std::vector<AppliedExcludedRoute>& b,
                                                     bool use_source) {
  std::vector<AppliedExcludedRoute> difference;
  for (const AppliedExcludedRoute& route : a) {
    const bool in_b = std::any_of(b.begin(), b.end(), [&](const AppliedExcludedRoute& other) {
      return SameExcluded(route, other, use_source);
    });
    if (!in_b) difference.push_back(route);
  }
  std::sort(difference.begin(), difference.end(), ExcludedRouteLess);
  return difference;
}

base::Error CombineErrors(const std::vector<base::Error>& errors) {
  base::Error combined;
  for (const base::Error& err : errors) {
    combined = combined ? base::Errorf("{}\n{}", combined, err) : err;
  }
  return combined;
}

}  // namespace cv::platrt
