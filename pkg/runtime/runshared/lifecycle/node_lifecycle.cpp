#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"

#include <algorithm>

namespace cv::runshared {

AgentStats ComputeAgentStats(const NodeLifecycleSnapshot* snapshot,
                             const ConnectionInfo& connection) {
  AgentStats stats;
  if (snapshot == nullptr || !connection.is_up) return stats;
  const std::vector<std::string>& required = snapshot->required_peer_ids;
  for (const Node& node : snapshot->nodes) {
    if (node.is_self) continue;
    ++stats.total_peers;
    if (std::binary_search(required.begin(), required.end(), node.serial)) {
      ++stats.configured_peers;
      if (node.effective_link_status != kEffectiveLinkStatusOffline &&
          node.effective_link_status != kEffectiveLinkStatusRestricted) {
        ++stats.expected_peers;
      }
    }
    if (node.link_status == kLinkStatusUp) ++stats.connected_peers;
    if (node.throughput) {
      stats.throughput.rx_bps += node.throughput->rx_bps;
      stats.throughput.tx_bps += node.throughput->tx_bps;
    }
  }
  stats.throughput.total_bps = stats.throughput.rx_bps + stats.throughput.tx_bps;
  return stats;
}

}  // namespace cv::runshared
