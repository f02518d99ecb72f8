#include "pkg/runtime/runshared/diagnostics/dns_trace.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<DNSTraceRequest> auto& r) {
  v.Field("name", r.name);
  v.OmitEmpty("type", r.type);
  v.OmitEmpty("noCache", r.no_cache);
  v.OmitEmpty("source", r.source);
  v.OmitEmpty("sourceAddress", r.source_address);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSTraceStep> auto& r) {
  v.Field("stage", r.stage);
  v.OmitEmpty("resolverSource", r.resolver_source);
  v.OmitEmpty("resolverSourceName", r.resolver_source_name);
  v.OmitEmpty("resolverImplementation", r.resolver_implementation);
  v.OmitEmpty("endpoint", r.endpoint);
  v.OmitEmpty("relayNodeId", r.relay_node_id);
  v.OmitEmpty("relayNodeName", r.relay_node_name);
  v.OmitEmpty("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.Field("outcome", r.outcome);
  v.OmitEmpty("detail", r.detail);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSTraceResult> auto& r) {
  v.Field("mode", r.mode);
  v.Field("name", r.name);
  v.Field("type", r.type);
  v.OmitEmpty("requestedSource", r.requested_source);
  v.OmitEmpty("sourceAddress", r.source_address);
  v.Field("source", r.source);
  v.OmitEmpty("sourceName", r.source_name);
  v.Field("rcode", r.rcode);
  v.Field("answer", r.answer);
  v.Field("authority", r.authority);
  v.Field("additional", r.additional);
  v.Field("steps", r.steps);
  v.Field("complete", r.complete);
  v.OmitEmpty("warnings", r.warnings);
  v.Field("durationMillis", r.duration_millis);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSCacheClearResult> auto& r) {
  v.Field("responseCacheCleared", r.response_cache_cleared);
  v.Field("adaptiveCacheCleared", r.adaptive_cache_cleared);
}

}  // namespace

CV_DEFINE_JSON(DNSTraceRequest)
CV_DEFINE_JSON(DNSTraceStep)
CV_DEFINE_JSON(DNSTraceResult)
CV_DEFINE_JSON(DNSCacheClearResult)

}  // namespace cv::runshared
