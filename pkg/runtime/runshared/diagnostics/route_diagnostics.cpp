#include "pkg/runtime/runshared/diagnostics/route_diagnostics.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/runshared/diagnostics/diagnostics_order.h"

namespace cv::runshared {
namespace {

namespace cn = connectivity;

struct KnownNode {
  std::string name;
  std::string address;  // canonical text; empty when none
};

// By node id, so that the first match of a scan is the smallest id.
using KnownNodes = std::map<std::string, KnownNode>;
// (canonical prefix, canonical next hop)
using RouteKey = std::pair<std::string, std::string>;

KnownNodes KnownNodesOf(const NodeCatalogSnapshot& catalog,
                        const cn::ResolvedPolicySnapshot& policy) {
  KnownNodes nodes;
  for (const NodeCatalogEntry& entry : catalog.nodes) {
    if (entry.node_id.empty()) continue;
    nodes[entry.node_id] = {std::string(base::TrimSpace(entry.name)),
                            CanonicalAddrText(entry.address)};
  }
  for (const cn::ResolvedPeer& peer : policy.peers) {
    if (peer.node_id.empty() || !peer.address.IsValid()) continue;
    nodes[peer.node_id].address = peer.address.Unmap().String();
  }
  return nodes;
}

const KnownNode* FindWithAddress(const KnownNodes& nodes, const std::string& id) {
  auto it = nodes.find(id);
  return it == nodes.end() || it->second.address.empty() ? nullptr : &it->second;
}

// An operational route of this node towards a network.
bool IsOwnNetworkRoute(const cn::ResolvedPolicySnapshot& policy, const cn::ResolvedPolicyRoute& r) {
  return policy.IsSourceSide(r) && r.dst.type == "net" && r.IsOperational();
}

std::map<RouteKey, std::string> OwnersByRoute(const KnownNodes& nodes,
                                              const cn::ResolvedPolicySnapshot& policy) {
  std::map<RouteKey, std::string> owners;
  for (const cn::ResolvedPolicyRoute& route : policy.routes) {
    if (!IsOwnNetworkRoute(policy, route)) continue;
    const KnownNode* peer = FindWithAddress(nodes, route.next_hop_peer_id);
    if (peer == nullptr) continue;
    for (const base::Prefix& prefix : route.dst_prefixes) {
      auto [it, added] =
          owners.try_emplace({prefix.Masked().String(), peer->address}, route.next_hop_peer_id);
      if (!added && route.next_hop_peer_id < it->second) it->second = route.next_hop_peer_id;
    }
  }
  return owners;
}

IncludedRoute OwnedIncludedRoute(const platrt::IncludedRouteSnapshot& applied,
                                 const KnownNodes& nodes,
                                 const std::map<RouteKey, std::string>& owners) {
  IncludedRoute out{applied.destination, applied.interface_name, applied.next_hop, "", ""};
  const std::string next_hop = CanonicalAddrText(applied.next_hop);
  std::string owner;
  if (auto it = owners.find({CanonicalPrefixText(applied.destination), next_hop});
      it != owners.end()) {
    owner = it->second;
  } else if (!next_hop.empty()) {
    for (const auto& [id, node] : nodes) {
      if (node.address == next_hop) {
        owner = id;
        break;
      }
    }
  }
  if (auto it = nodes.find(owner); !owner.empty() && it != nodes.end()) {
    out.peer_node_id = owner;
    out.peer_node_name = it->second.name;
  }
  return out;
}

bool IsMaskedCandidate(const cn::ResolvedPolicySnapshot& policy, const cn::ResolvedPolicyRoute& r) {
  if (!policy.IsSourceSide(r) || r.IsOperational() || r.dst.type != "net") return false;
  if (r.next_hop_peer_id.empty() || r.next_hop_peer_id == policy.local_node_id) return false;
  if (r.suppressed_by_route_ids.empty()) return false;
  if (r.operational_state != cn::kRouteOperationalStateInactive) return false;
  return (r.policy_validity == cn::kPolicyValidityValid &&
          r.availability == cn::kConnectivityAvailabilityAvailable) ||
         (r.policy_validity == cn::kPolicyValidityBlocked &&
          r.availability == cn::kConnectivityAvailabilityBlocked);
}

// The masked prefixes both routes lead to, each once, in prefix order.
std::vector<base::Prefix> SharedPrefixes(const cn::PolicyRoute& a, const cn::PolicyRoute& b) {
  std::vector<base::Prefix> shared;
  for (const base::Prefix& pa : a.dst_prefixes) {
    const base::Prefix masked = pa.Masked();
    const bool in_b = std::any_of(b.dst_prefixes.begin(), b.dst_prefixes.end(),
                                  [&](const base::Prefix& pb) { return pb.Masked() == masked; });
    if (in_b && std::find(shared.begin(), shared.end(), masked) == shared.end()) {
      shared.push_back(masked);
    }
  }
  std::sort(shared.begin(), shared.end(),
            [](const auto& x, const auto& y) { return ComparePrefixes(x, y) < 0; });
  return shared;
}

std::vector<MaskedIncludedRoute> MaskedRoutes(const std::set<RouteKey>& carried,
                                              const KnownNodes& nodes,
                                              const cn::ResolvedPolicySnapshot& policy) {
  std::unordered_map<std::string, const cn::ResolvedPolicyRoute*> by_id;
  for (const cn::ResolvedPolicyRoute& route : policy.routes) by_id.try_emplace(route.id, &route);

  std::vector<MaskedIncludedRoute> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const cn::ResolvedPolicyRoute& r : policy.routes) {
    if (!IsMaskedCandidate(policy, r)) continue;
    MaskedIncludedRoute peer{"", "", r.next_hop_peer_id, ""};
    if (auto it = nodes.find(r.next_hop_peer_id); it != nodes.end()) {
      peer.next_hop = it->second.address;
      peer.peer_node_name = it->second.name;
    }
    for (const std::string& s_id : r.suppressed_by_route_ids) {
      auto it = by_id.find(s_id);
      if (it == by_id.end() || !IsOwnNetworkRoute(policy, *it->second)) continue;
      const cn::ResolvedPolicyRoute& s = *it->second;
      const KnownNode* s_peer = FindWithAddress(nodes, s.next_hop_peer_id);
      if (s_peer == nullptr) continue;
      for (const base::Prefix& prefix : SharedPrefixes(r, s)) {
        if (!carried.contains({prefix.String(), s_peer->address})) continue;
        MaskedIncludedRoute record = peer;
        record.destination = prefix.String();
        if (seen.insert({record.destination, record.next_hop, record.peer_node_id}).second) {
          out.push_back(std::move(record));
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (int c = ComparePrefixTexts(a.destination, b.destination); c != 0) return c < 0;
    return std::tie(a.peer_node_id, a.next_hop) < std::tie(b.peer_node_id, b.next_hop);
  });
  return out;
}

}  // namespace

RoutesSnapshot BuildRoutesSnapshot(const platrt::RoutesSnapshot& applied,
                                   const NodeCatalogSnapshot& catalog,
                                   const cn::ResolvedPolicySnapshot& policy,
                                   const std::string& last_apply_error) {
  const KnownNodes nodes = KnownNodesOf(catalog, policy);
  const std::map<RouteKey, std::string> owners = OwnersByRoute(nodes, policy);
  RoutesSnapshot out;
  std::set<RouteKey> carried;
  out.included.reserve(applied.included.size());
  for (const platrt::IncludedRouteSnapshot& route : applied.included) {
    out.included.push_back(OwnedIncludedRoute(route, nodes, owners));
    carried.insert({CanonicalPrefixText(route.destination), CanonicalAddrText(route.next_hop)});
  }
  out.masked_included = MaskedRoutes(carried, nodes, policy);
  out.excluded.reserve(applied.excluded.size());
  for (const platrt::ExcludedRouteSnapshot& route : applied.excluded) {
    out.excluded.push_back(
        {route.destination, route.interface_name, route.gateway, route.source_address});
  }
  out.last_apply_error = last_apply_error;
  return out;
}

}  // namespace cv::runshared
