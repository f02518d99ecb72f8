// Building the node list from the machines and the resolved policy.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/runtime/runshared/lifecycle/node_lifecycle_impl.h"
#include "pkg/runtime/runshared/records/node_connectivity.h"

namespace cv::runshared {

NodeLifecycleSnapshot BuildNodeLifecycleSnapshotFromMachines(
    const NodeMachines& machines, const connectivity::ResolvedPolicySnapshot& policy) {
  NodesBySerial table;
  table.reserve(machines.size());
  for (const auto& [serial, machine] : machines) table.emplace(serial, machine->node());

  NodeLifecycleSnapshot out;
  std::unordered_set<std::string> required;
  for (const connectivity::ResolvedPeer& peer : policy.peers) {
    auto it = table.find(peer.node_id);
    if (it == table.end() || it->second.is_self || !peer.requirement.Any()) continue;
    if (required.insert(peer.node_id).second) out.required_peer_ids.push_back(peer.node_id);
  }
  std::sort(out.required_peer_ids.begin(), out.required_peer_ids.end());

  // Routes from the local node by target, then by next hop, in policy order.
  std::unordered_map<std::string, std::vector<std::pair<std::string, ResolvedRoutes>>> groups;
  ResolvedRoutesByID by_id;
  by_id.reserve(policy.routes.size());
  for (const connectivity::ResolvedPolicyRoute& route : policy.routes) {
    by_id.emplace(route.id, &route);
    if (route.target_id.empty() || route.src_node_id != policy.local_node_id ||
        route.next_hop_peer_id.empty()) {
      continue;
    }
    auto& hops = groups[route.target_id];
    auto hop = std::find_if(hops.begin(), hops.end(),
                            [&](const auto& h) { return h.first == route.next_hop_peer_id; });
    if (hop == hops.end()) hop = hops.insert(hops.end(), {route.next_hop_peer_id, {}});
    hop->second.push_back(&route);
  }
  const TargetIDSet selected(policy.selected_target_ids.begin(), policy.selected_target_ids.end());
  std::unordered_map<std::string, NodeConnectivityTargets> targets_by_node;
  for (const connectivity::Target& target : policy.targets) {
    auto group = groups.find(target.id);
    if (group == groups.end()) continue;
    for (const auto& [hop, routes] : group->second) {
      auto node = table.find(hop);
      if (node == table.end()) continue;
      targets_by_node[hop].push_back(
          ExportNodeConnectivityTarget(target, node->second, routes, selected, by_id, table));
    }
  }
  for (auto& [serial, targets] : targets_by_node) {
    NodeConnectivityTargets sorted = NewNodeConnectivityTargets(targets);
    NodeConnectivity& c = table[serial].connectivity.emplace();
    c.summary = Summary(sorted);
    c.targets = std::move(sorted);
  }

  std::unordered_set<std::string> inbound;
  if (!policy.local_node_id.empty()) {
    for (const connectivity::ResolvedPolicyRoute& route : policy.routes) {
      if (route.IsDesired() && route.dst_node_id == policy.local_node_id &&
          !route.next_hop_peer_id.empty() && route.next_hop_peer_id != policy.local_node_id) {
        inbound.insert(route.next_hop_peer_id);
      }
    }
  }

  out.nodes.reserve(table.size());
  for (auto& [serial, node] : table) {
    const bool is_required = required.contains(serial);
    if (!node.is_self) node.inbound_only = inbound.contains(serial) && !node.connectivity;
    if (!is_required && node.effective_link_status == kLinkStatusDown && node.connectivity &&
        node.connectivity->summary.selectable_target_count > 0) {
      const ConnectivitySummary& s = node.connectivity->summary;
      if (s.selected_count == 0) {
        node.effective_link_status = kEffectiveLinkStatusNoSelection;
      } else if (s.effective_status == "available") {
        node.effective_link_status = kEffectiveLinkStatusStandby;
      }
    }
    if (node.is_self || is_required || node.connectivity || node.link_status == kLinkStatusUp ||
        node.link_transition) {
      out.nodes.push_back(std::move(node));
    }
  }
  Sort(out.nodes);
  return out;
}

}  // namespace cv::runshared
