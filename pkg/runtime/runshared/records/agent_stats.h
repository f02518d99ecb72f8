// The agent statistics of a runtime as the local API returns them: peer counts and the summed
// throughput of the nodes, in bits per second. Plain values.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace cv::runshared {

// {"rxBps", "txBps", "totalBps"}.
struct AgentThroughput {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;
  std::uint64_t total_bps = 0;

  friend bool operator==(const AgentThroughput&, const AgentThroughput&) = default;
};

// {"connectedPeers", "totalPeers", "configuredPeers", "expectedPeers", "throughput"}.
struct AgentStats {
  std::int64_t connected_peers = 0;
  std::int64_t total_peers = 0;
  std::int64_t configured_peers = 0;
  std::int64_t expected_peers = 0;
  AgentThroughput throughput;

  friend bool operator==(const AgentStats&, const AgentStats&) = default;
};

void to_json(base::Json& j, const AgentThroughput& v);
void from_json(const base::Json& j, AgentThroughput& v);
void to_json(base::Json& j, const AgentStats& v);
void from_json(const base::Json& j, AgentStats& v);

}  // namespace cv::runshared
