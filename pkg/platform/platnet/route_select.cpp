#include "pkg/platform/platnet/route_select.h"

#include <unordered_map>

#include "pkg/platform/platnet/generic_provider.h"

namespace cv::platnet {
namespace {

bool IsLinkLocalUnicast(const base::Addr& addr) {
  return addr.IsValid() && addr.IsLinkLocalUnicast();
}

bool BetterUnderlayRoute(const UnderlayRouteCandidate& c, const UnderlayRouteCandidate& best) {
  if (c.prefix_bits != best.prefix_bits) return c.prefix_bits > best.prefix_bits;
  if (c.metric != best.metric) return c.metric < best.metric;
  if (c.order != best.order) return c.order < best.order;
  return c.interface_name < best.interface_name;
}

base::Addr SourceAddressForInterface(const std::string& name, const base::Addr& destination,
                                     const std::vector<Interface>& interfaces) {
  for (const Interface& interface : interfaces) {
    if (interface.name != name) continue;
    for (const base::Prefix& prefix : interface.addresses) {
      if (prefix.Addr().Is4() == destination.Is4()) return prefix.Addr();
    }
  }
  return {};
}

std::unordered_map<std::int64_t, std::string> NamesByIndex(
    const std::vector<Interface>& interfaces) {
  std::unordered_map<std::int64_t, std::string> names;
  for (const Interface& interface : interfaces) names[interface.index] = interface.name;
  return names;
}

base::Result<RouteDecision> RouteFromIndexedTable(
    const base::Addr& destination, const std::vector<RouteRow>& rows,
    const std::vector<Interface>& interfaces,
    const std::unordered_map<std::int64_t, std::string>& names) {
  std::vector<UnderlayRouteCandidate> candidates;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const RouteRow& row = rows[j];
    if (!row.destination.IsValid() || row.destination.Addr().Is4() != destination.Is4() ||
        !row.destination.Contains(destination)) {
      continue;
    }
    auto found = names.find(row.interface_index);
    const std::string name = found == names.end() ? "" : found->second;
    if (!IsUnderlayInterfaceName(name, interfaces)) continue;
    UnderlayRouteCandidate candidate;
    candidate.target = destination;
    candidate.interface_name = name;
    candidate.source_address = SourceAddressForInterface(name, destination, interfaces);
    if (row.next_hop.IsValid() && !row.next_hop.IsUnspecified()) {
      candidate.gateway = row.next_hop;
    }
    candidate.prefix_bits = row.destination.Bits();
    candidate.metric = row.metric;
    candidate.order = static_cast<int>(j);
    candidates.push_back(std::move(candidate));
  }
  return SelectBestUnderlayRoute(candidates);
}

}  // namespace

base::Result<RouteDecision> SelectBestUnderlayRoute(
    const std::vector<UnderlayRouteCandidate>& candidates) {
  if (candidates.empty()) return base::Error::New("no underlay route found");
  const UnderlayRouteCandidate* best = nullptr;
  for (const UnderlayRouteCandidate& candidate : candidates) {
    if (IsLinkLocalUnicast(candidate.source_address)) continue;
    if (best == nullptr || BetterUnderlayRoute(candidate, *best)) best = &candidate;
  }
  if (best == nullptr) {
    return base::Error::New(
        "no usable underlay route found: all candidates have link-local source addresses");
  }
  RouteDecision decision;
  decision.target = best->target;
  decision.interface_name = best->interface_name;
  decision.source_address = best->source_address;
  decision.gateway = best->gateway;
  return decision;
}

base::Result<RouteDecision> RouteFromTable(const base::Addr& destination,
                                           const std::vector<RouteRow>& rows,
                                           const std::vector<Interface>& interfaces) {
  return RouteFromIndexedTable(destination, rows, interfaces, NamesByIndex(interfaces));
}

base::Result<RouteDecision> WindowsRouteTo(const HostOps& ops, const base::Addr& destination,
                                           const std::vector<Interface>& interfaces) {
  CV_ASSIGN_OR_RETURN(std::vector<RouteRow> rows, ops.read_route_table());
  return RouteFromTable(destination, rows, interfaces);
}

RouteResults WindowsRouteToMultiple(const HostOps& ops,
                                    const std::vector<base::Addr>& destinations) {
  if (destinations.empty()) return {};
  auto fail_all = [&](const base::Error& error) {
    return RouteResults{std::vector<RouteDecision>(destinations.size()),
                        std::vector<base::Error>(destinations.size(), error)};
  };
  base::Result<std::vector<Interface>> interfaces = CollectInterfaces(ops);
  if (!interfaces.ok()) return fail_all(base::Errorf("interfaces: {}", interfaces.error()));
  base::Result<std::vector<RouteRow>> rows = ops.read_route_table();
  if (!rows.ok()) return fail_all(base::Errorf("routing table: {}", rows.error()));

  const auto names = NamesByIndex(*interfaces);
  RouteResults results;
  for (const base::Addr& destination : destinations) {
    base::Result<RouteDecision> decision =
        RouteFromIndexedTable(destination, *rows, *interfaces, names);
    results.decisions.push_back(decision.value_or(RouteDecision{}));
    results.errors.push_back(decision.error());
  }
  return results;
}

}  // namespace cv::platnet
