#include "pkg/runtime/runshared/agent_stats.h"

namespace cv::runshared {

void to_json(base::Json& j, const AgentThroughput& v) {
  j = base::Json::object();
  j["rxBps"] = v.rx_bps;
  j["txBps"] = v.tx_bps;
  j["totalBps"] = v.total_bps;
}

void to_json(base::Json& j, const AgentStats& v) {
  j = base::Json::object();
  j["connectedPeers"] = v.connected_peers;
  j["totalPeers"] = v.total_peers;
  j["configuredPeers"] = v.configured_peers;
  j["expectedPeers"] = v.expected_peers;
  j["throughput"] = v.throughput;
}

}  // namespace cv::runshared
