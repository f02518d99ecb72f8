#include "pkg/runtime/runshared/records/agent_stats.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<AgentThroughput> auto& r) {
  v.Field("rxBps", r.rx_bps);
  v.Field("txBps", r.tx_bps);
  v.Field("totalBps", r.total_bps);
}

template <class V>
void Fields(V& v, base::RecordOf<AgentStats> auto& r) {
  v.Field("connectedPeers", r.connected_peers);
  v.Field("totalPeers", r.total_peers);
  v.Field("configuredPeers", r.configured_peers);
  v.Field("expectedPeers", r.expected_peers);
  v.Field("throughput", r.throughput);
}

}  // namespace

CV_DEFINE_JSON(AgentThroughput)
CV_DEFINE_JSON(AgentStats)

}  // namespace cv::runshared
