#include "pkg/msg/status.h"

#include "base/json_fields.h"
#include "pkg/msg/validation.h"

namespace cv::msg {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<Throughput> auto& r) {
  v.Field("rxBps", r.rx_bps);
  v.Field("txBps", r.tx_bps);
}

template <class V>
void Fields(V& v, RecordOf<OsStatus> auto& r) {
  v.Field("cpuUsage", r.cpu_usage);
  v.Field("ramTotalMb", r.ram_total_mb);
  v.Field("ramUsedMb", r.ram_used_mb);
  v.Field("diskTotalMb", r.disk_total_mb);
  v.Field("diskUsedMb", r.disk_used_mb);
  v.Field("openFiles", r.open_files);
  v.OmitEmpty("netUplinkLatency", r.net_uplink_latency);
  v.Field("netUplinkThroughput", r.net_uplink_throughput);
  v.Field("netWgThroughput", r.net_wg_throughput);
  v.Field("netUserThroughput", r.net_user_throughput);
  v.Field("uptime", r.uptime);
}

template <class V>
void Fields(V& v, RecordOf<TunnelPeerStatus> auto& r) {
  v.Field("serial", r.serial);
  v.Field("isLinkUp", r.is_link_up);
  v.Field("linkType", r.link_type);
  v.OmitEmpty("endpoint", r.endpoint);
  v.Field("linkToggleDate", r.link_toggle_date);
  v.OmitEmpty("latency", r.latency);
  v.Field("throughput", r.throughput);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Fields(V& v, RecordOf<AttachedNetworkStatus> auto& r) {
  v.OmitEmpty("networkId", r.network_id);
  v.Field("ifName", r.if_name);
  v.OmitEmpty("address", r.net_address);
  v.OmitEmpty("gwMac", r.gw_mac);
  v.Field("isIfUp", r.is_if_up);
  v.Field("throughput", r.throughput);
}

template <class V>
void Fields(V& v, RecordOf<Status> auto& r) {
  v.Optional("os", r.os);
  v.Optional("tunnelPeers", r.tunnel_peers);
  v.Optional("attachedNetworks", r.attached_networks);
}

}  // namespace

base::Error TunnelPeerStatus::Validate() const {
  return internal::CheckRequired(
      "TunnelPeerStatus",
      {{"Serial", !serial.empty()}, {"IsLinkUp", is_link_up}, {"LinkType", !link_type.empty()}});
}

base::Error AttachedNetworkStatus::Validate() const {
  return internal::CheckRequired("AttachedNetworkStatus",
                                 {{"IfName", !if_name.empty()}, {"IsIfUp", is_if_up}});
}

CV_DEFINE_JSON(Throughput)
CV_DEFINE_JSON(OsStatus)
CV_DEFINE_JSON(TunnelPeerStatus)
CV_DEFINE_JSON(AttachedNetworkStatus)
CV_DEFINE_JSON(Status)

}  // namespace cv::msg
