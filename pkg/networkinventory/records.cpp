#include "pkg/networkinventory/records.h"

#include "base/json_fields.h"

namespace cv::networkinventory {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<QueryParams> auto& r) {
  v.Field("v", r.version);
  v.Field("targetId", r.target_id);
  v.Field("offset", r.offset);
  v.Field("limit", r.limit);
}

template <class V>
void Fields(V& v, RecordOf<PageInfo> auto& r) {
  v.Field("offset", r.offset);
  v.Field("limit", r.limit);
  v.Field("total", r.total);
  v.Optional("nextOffset", r.next_offset);
  v.Field("hasMore", r.has_more);
}

template <class V>
void Fields(V& v, RecordOf<DestinationRef> auto& r) {
  v.Field("type", r.type);
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.Field("prefixes", r.prefixes);
}

template <class V>
void Fields(V& v, RecordOf<NetworkRef> auto& r) {
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.Field("prefixes", r.prefixes);
}

template <class V>
void Fields(V& v, RecordOf<Service> auto& r) {
  v.Field("protocol", r.protocol);
  v.Field("port", r.port);
  v.OmitEmpty("name", r.name);
  v.OmitEmpty("uriScheme", r.uri_scheme);
  v.Field("state", r.state);
  v.Field("firstSeenAt", r.first_seen_at);
  v.Field("lastSeenAt", r.last_seen_at);
  v.Field("lastProbedAt", r.last_probed_at);
}

template <class V>
void Fields(V& v, RecordOf<Device> auto& r) {
  v.Field("id", r.id);
  v.OmitEmpty("mac", r.mac);
  v.Field("address", r.address);
  v.OmitEmpty("hostnames", r.hostnames);
  v.Field("state", r.state);
  v.Field("firstSeenAt", r.first_seen_at);
  v.Field("lastSeenAt", r.last_seen_at);
  v.Field("lastProbedAt", r.last_probed_at);
  v.Field("services", r.services);
}

template <class V>
void Fields(V& v, RecordOf<ScanSummary> auto& r) {
  v.Field("state", r.state);
  v.Field("coverage", r.coverage);
  v.Field("isStale", r.is_stale);
  v.Optional("lastHostScanAt", r.last_host_scan_at);
  v.Optional("lastServiceScanAt", r.last_service_scan_at);
  v.Optional("lastFullCoverageAt", r.last_full_coverage_at);
  v.OmitEmpty("unsupportedProtocols", r.unsupported_protocols);
  v.OmitEmpty("diagnostic", r.diagnostic);
}

template <class V>
void Fields(V& v, RecordOf<Page> auto& r) {
  v.Field("targetId", r.target_id);
  v.Field("srcNodeId", r.src_node_id);
  v.Field("dstNodeId", r.dst_node_id);
  v.Field("destination", r.destination);
  v.Field("generation", r.generation);
  v.Field("scan", r.scan);
  v.Field("devices", r.devices);
  v.Field("page", r.page);
}

template <class V>
void Fields(V& v, RecordOf<LocalNetworkSummary> auto& r) {
  v.Field("network", r.network);
  v.Field("scan", r.scan);
}

template <class V>
void Fields(V& v, RecordOf<LocalDevice> auto& r) {
  v.Field("network", r.network);
  v.Field("device", r.device);
}

template <class V>
void Fields(V& v, RecordOf<LocalPage> auto& r) {
  v.Field("generation", r.generation);
  v.Field("networks", r.networks);
  v.Field("devices", r.devices);
  v.Field("page", r.page);
}

}  // namespace

CV_DEFINE_JSON(QueryParams)
CV_DEFINE_JSON(PageInfo)
CV_DEFINE_JSON(DestinationRef)
CV_DEFINE_JSON(NetworkRef)
CV_DEFINE_JSON(Service)
CV_DEFINE_JSON(Device)
CV_DEFINE_JSON(ScanSummary)
CV_DEFINE_JSON(Page)
CV_DEFINE_JSON(LocalNetworkSummary)
CV_DEFINE_JSON(LocalDevice)
CV_DEFINE_JSON(LocalPage)

}  // namespace cv::networkinventory
