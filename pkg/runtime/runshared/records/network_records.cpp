#include "pkg/runtime/runshared/records/network_records.h"

#include <vector>

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<AttachedNetwork> auto& r) {
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("ifName", r.if_name);
  v.OmitEmpty("netAddresses", r.net_addresses);
  v.Field("source", r.source);
}

template <class V>
void Fields(V& v, base::RecordOf<AttachNetworkParams> auto& r) {
  v.Field("ifName", r.if_name);
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("name", r.name);
}

template <class V>
void Fields(V& v, base::RecordOf<NetworkResolved> auto& r) {
  v.OmitEmpty("ifName", r.if_name);
  v.Field("netAddress", r.net_address);
  v.OmitEmpty("gwMac", r.gw_mac);
}

template <class V>
void Fields(V& v, base::RecordOf<NetworkConfig> auto& r) {
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("ifName", r.if_name);
  v.OmitEmpty("netAddresses", r.net_addresses);
  v.Field("source", r.source);
  v.OmitEmpty("resolved", r.resolved);
}

template <class V>
void Fields(V& v, base::RecordOf<LocalNetworkDNSResolver> auto& r) {
  v.Field("address", r.address);
  v.Field("port", r.port);
  v.Field("transport", r.transport);
  v.Field("source", r.source);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.Field("healthy", r.healthy);
}

template <class V>
void Fields(V& v, base::RecordOf<LocalNetworkDNSFacts> auto& r) {
  v.Field("resolvers", r.resolvers);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
  v.Field("observedAt", r.observed_at);
  v.Field("confidence", r.confidence);
}

template <class V>
void Fields(V& v, base::RecordOf<LocalNetworkFacts> auto& r) {
  v.Field("networkId", r.network_id);
  v.Field("address", r.address);
  v.OmitEmpty("ifName", r.if_name);
  v.OmitEmpty("gwMac", r.gw_mac);
  v.OmitEmpty("dns", r.dns);
}

template <class V>
void Fields(V& v, base::RecordOf<NetworkMetrics> auto& r) {
  v.Field("rxBps", r.rx_bps);
  v.Field("txBps", r.tx_bps);
}

template <class V>
void Fields(V& v, base::RecordOf<DiscoveredGateway> auto& r) {
  v.Field("address", r.address);
  v.OmitEmpty("hardwareAddr", r.hardware_addr);
}

template <class V>
void Fields(V& v, base::RecordOf<DiscoveredInterface> auto& r) {
  v.Field("name", r.name);
  v.Field("index", r.index);
  v.OmitEmpty("hardwareAddr", r.hardware_addr);
  v.Field("kind", r.kind);
  v.Field("isUp", r.is_up);
  v.Field("isRunning", r.is_running);
  v.Field("isLoopback", r.is_loopback);
  v.Field("isInternal", r.is_internal);
  v.Field("isVirtual", r.is_virtual);
  v.OmitEmpty("addresses", r.addresses);
  v.OmitEmpty("gateways", r.gateways);
  v.Field("metrics", r.metrics);
}

template <class V>
void Fields(V& v, base::RecordOf<DiscoveredRouteDecision> auto& r) {
  v.OmitEmpty("target", r.target);
  v.OmitEmpty("interfaceName", r.interface_name);
  v.OmitEmpty("sourceAddress", r.source_address);
  v.OmitEmpty("gateway", r.gateway);
  v.Field("isOSDefault", r.is_os_default);
}

template <class V>
void Fields(V& v, base::RecordOf<DiscoveredNetworkFacts> auto& r) {
  v.Field("interfaces", r.interfaces);  // null when there are none
  v.Field("defaultRoute", r.default_route);
}

}  // namespace

CV_DEFINE_JSON(AttachedNetwork)
CV_DEFINE_JSON(AttachNetworkParams)
CV_DEFINE_JSON(NetworkResolved)
CV_DEFINE_JSON(LocalNetworkDNSResolver)
CV_DEFINE_JSON(LocalNetworkDNSFacts)
CV_DEFINE_JSON(LocalNetworkFacts)
CV_DEFINE_JSON(NetworkMetrics)
CV_DEFINE_JSON(DiscoveredGateway)
CV_DEFINE_JSON(DiscoveredInterface)
CV_DEFINE_JSON(DiscoveredRouteDecision)
CV_DEFINE_JSON(DiscoveredNetworkFacts)

CV_DEFINE_TO_JSON(NetworkConfig)

// A null entry of "resolved" stands for nothing: the list never holds one after reading.
void from_json(const base::Json& j, NetworkConfig& v) {
  base::JsonReader reader(j);
  Fields(reader, v);
  std::erase(v.resolved, nullptr);
}

}  // namespace cv::runshared
