#include "pkg/runtime/runshared/diagnostics/dns_diagnostics.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<DNSSystemResolverSnapshot> auto& r) {
  v.Field("addr", r.addr);
  v.OmitEmpty("suffixes", r.suffixes);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSStatusSnapshot> auto& r) {
  v.Field("applierName", r.applier_name);
  v.Field("dnsProxyReady", r.dns_proxy_ready);
  v.OmitEmpty("dnsProxyLastError", r.dns_proxy_last_error);
  v.Field("tunnelState", r.tunnel_state);
  v.OmitEmpty("tunnelInterface", r.tunnel_interface);
  v.OmitEmpty("tunnelAddress", r.tunnel_address);
  v.Field("systemResolverRegistered", r.system_resolver_registered);
  v.OmitEmpty("systemResolverLastError", r.system_resolver_last_error);
  v.Field("listenAddrs", r.listen_addrs);
  v.Field("requestsPerSec", r.requests_per_sec);
  v.Field("systemResolvers", r.system_resolvers);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSAdvertisedResolverSnapshot> auto& r) {
  v.Field("address", r.address);
  v.Field("port", r.port);
  v.OmitEmpty("transports", r.transports);
  v.OmitEmpty("source", r.source);
  v.Field("priority", r.priority);
  v.OmitEmpty("searchDomains", r.search_domains);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSRelayNodeSnapshot> auto& r) {
  v.Field("relayNodeId", r.relay_node_id);
  v.OmitEmpty("relayNodeName", r.relay_node_name);
  v.Field("isSelf", r.is_self);
  v.Field("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.OmitEmpty("proxyAddr", r.proxy_addr);
  v.Field("usable", r.usable);
  v.OmitEmpty("unavailableReason", r.unavailable_reason);
  v.Field("resolvers", r.resolvers);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSLANResolverSnapshot> auto& r) {
  v.Field("address", r.address);
  v.Field("port", r.port);
  v.Field("healthy", r.healthy);
  v.Field("transport", r.transport);
  v.OmitEmpty("source", r.source);
  v.OmitEmpty("searchDomains", r.search_domains);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSRelayNetworkSnapshot> auto& r) {
  v.Field("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.Field("networkPrefix", r.network_prefix);
  v.OmitEmpty("interfaceName", r.interface_name);
  v.OmitEmpty("observedAt", r.observed_at);
  v.OmitEmpty("confidence", r.confidence);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
  v.Field("resolvers", r.resolvers);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSRequesterProxyMetricsSnapshot> auto& r) {
  v.Field("messagesSent", r.messages_sent);
  v.Field("repliesReceived", r.replies_received);
  v.Field("transportFailures", r.transport_failures);
  v.Field("tcpRetries", r.tcp_retries);
  v.Field("answerPolicyRejections", r.answer_policy_rejections);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSRelayProxyRefusalSnapshot> auto& r) {
  v.Field("malformedSelector", r.malformed_selector);
  v.Field("unsupportedQuery", r.unsupported_query);
  v.Field("unknownPeer", r.unknown_peer);
  v.Field("routeNotAuthorized", r.route_not_authorized);
  v.Field("noEligibleResolver", r.no_eligible_resolver);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSRelayProxyMetricsSnapshot> auto& r) {
  v.Field("messagesReceived", r.messages_received);
  v.Field("messagesAuthorized", r.messages_authorized);
  v.Field("upstreamRepliesReturned", r.upstream_replies_returned);
  v.Field("requestsRefused", r.requests_refused);
  v.Field("upstreamFailures", r.upstream_failures);
  v.Field("answerPolicyRejections", r.answer_policy_rejections);
  v.Field("refusals", r.refusals);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSProxyMetricsSnapshot> auto& r) {
  v.Field("requester", r.requester);
  v.Field("relay", r.relay);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSLocalRecordDetail> auto& r) {
  v.Field("name", r.name);
  v.Field("recordType", r.record_type);
  v.Field("value", r.value);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSSourceUpstreamSnapshot> auto& r) {
  v.Field("kind", r.kind);
  v.Field("endpoint", r.endpoint);
  v.OmitEmpty("relayNodeId", r.relay_node_id);
  v.OmitEmpty("relayNodeName", r.relay_node_name);
  v.OmitEmpty("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.OmitEmpty("transports", r.transports);
  v.OmitEmpty("matchDomains", r.match_domains);
  v.OmitEmpty("searchDomains", r.search_domains);
  v.OmitEmpty("reverseZones", r.reverse_zones);
  v.Field("allowedPrefixCount", r.allowed_prefix_count);
  v.OmitEmpty("advertisedResolvers", r.advertised_resolvers);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSSourceNetworkViewSnapshot> auto& r) {
  v.Field("providerNodeId", r.provider_node_id);
  v.OmitEmpty("providerNodeName", r.provider_node_name);
  v.Field("targetId", r.target_id);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSSourceNetworkZoneSnapshot> auto& r) {
  v.Field("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.Field("domain", r.domain);
  v.Field("views", r.views);
  v.Field("permittedPrefixCount", r.permitted_prefix_count);
  v.Field("connectivityGeneration", r.connectivity_generation);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSResolverCachedQueryEntry> auto& r) {
  v.Field("queryKey", r.query_key);
  v.Field("expiresAt", r.expires_at);
  v.Field("networkInventory", r.network_inventory);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSProxyReference> auto& r) {
  v.Field("relayNodeId", r.relay_node_id);
  v.OmitEmpty("relayNodeName", r.relay_node_name);
  v.Field("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.Field("proxyAddr", r.proxy_addr);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSAdaptiveCacheEntry> auto& r) {
  v.Field("queryName", r.query_name);
  v.OmitEmpty("preferredProxy", r.preferred_proxy);
  v.OmitEmpty("failedProxies", r.failed_proxies);
  v.Field("lastUsedAt", r.last_used_at);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSSourceResolverSnapshot> auto& r) {
  v.Field("id", r.id);
  v.Field("source", r.source);
  v.OmitEmpty("sourceName", r.source_name);
  v.Field("implementation", r.implementation);
  v.Field("requestsPerSec", r.requests_per_sec);
  v.OmitEmpty("localRecords", r.local_records);
  v.Field("upstreamCount", r.upstream_count);
  v.Field("upstreams", r.upstreams);
  v.OmitEmpty("networkZones", r.network_zones);
  v.OmitEmpty("nextResolver", r.next_resolver);
  v.OmitEmpty("nextResolverImpl", r.next_resolver_impl);
  v.OmitEmpty("cachedQueries", r.cached_queries);
  v.OmitEmpty("adaptiveCache", r.adaptive_cache);
  v.Field("responseCacheEntryCount", r.response_cache_entry_count);
  v.Field("networkInventoryCacheEntryCount", r.network_inventory_cache_entry_count);
  v.Field("adaptiveCacheEntryCount", r.adaptive_cache_entry_count);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSResolversSnapshot> auto& r) {
  v.Field("resolvers", r.resolvers);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSNetworkInventoryViewSnapshot> auto& r) {
  v.Field("providerNodeId", r.provider_node_id);
  v.OmitEmpty("providerNodeName", r.provider_node_name);
  v.Field("targetId", r.target_id);
  v.Field("deviceCount", r.device_count);
  v.Field("inventoryGeneration", r.inventory_generation);
  v.Field("lastSuccess", r.last_success);
  v.Field("expiresAt", r.expires_at);
  v.Field("valid", r.valid);
  v.Field("refreshing", r.refreshing);
  v.OmitEmpty("lastError", r.last_error);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSNetworkInventoryZoneSnapshot> auto& r) {
  v.Field("networkId", r.network_id);
  v.OmitEmpty("networkName", r.network_name);
  v.Field("domain", r.domain);
  v.Field("views", r.views);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSEffectiveResolutionSnapshot> auto& r) {
  v.Field("source", r.source);
  v.OmitEmpty("sourceName", r.source_name);
  v.Field("localRecordCount", r.local_record_count);
  v.Field("networkZones", r.network_zones);
  v.Field("relayUpstreams", r.relay_upstreams);
  v.Field("systemUpstreams", r.system_upstreams);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSTraceSourceSnapshot> auto& r) {
  v.Field("source", r.source);
  v.OmitEmpty("sourceName", r.source_name);
  v.Field("operational", r.operational);
}

template <class V>
void Fields(V& v, base::RecordOf<DNSSnapshot> auto& r) {
  v.Field("status", r.status);
  v.Field("relayNodes", r.relay_nodes);
  v.Field("relayNetworks", r.relay_networks);
  v.Field("proxyMetrics", r.proxy_metrics);
  v.Field("resolvers", r.resolvers);
  v.Field("networkInventory", r.network_inventory);
  v.Field("effectiveResolution", r.effective_resolution);
  v.Field("traceSources", r.trace_sources);
}

}  // namespace

CV_DEFINE_JSON(DNSSystemResolverSnapshot)
CV_DEFINE_JSON(DNSStatusSnapshot)
CV_DEFINE_JSON(DNSAdvertisedResolverSnapshot)
CV_DEFINE_JSON(DNSRelayNodeSnapshot)
CV_DEFINE_JSON(DNSLANResolverSnapshot)
CV_DEFINE_JSON(DNSRelayNetworkSnapshot)
CV_DEFINE_JSON(DNSRequesterProxyMetricsSnapshot)
CV_DEFINE_JSON(DNSRelayProxyRefusalSnapshot)
CV_DEFINE_JSON(DNSRelayProxyMetricsSnapshot)
CV_DEFINE_JSON(DNSProxyMetricsSnapshot)
CV_DEFINE_JSON(DNSLocalRecordDetail)
CV_DEFINE_JSON(DNSSourceUpstreamSnapshot)
CV_DEFINE_JSON(DNSSourceNetworkViewSnapshot)
CV_DEFINE_JSON(DNSSourceNetworkZoneSnapshot)
CV_DEFINE_JSON(DNSResolverCachedQueryEntry)
CV_DEFINE_JSON(DNSProxyReference)
CV_DEFINE_JSON(DNSAdaptiveCacheEntry)
CV_DEFINE_JSON(DNSSourceResolverSnapshot)
CV_DEFINE_JSON(DNSResolversSnapshot)
CV_DEFINE_JSON(DNSNetworkInventoryViewSnapshot)
CV_DEFINE_JSON(DNSNetworkInventoryZoneSnapshot)
CV_DEFINE_JSON(DNSEffectiveResolutionSnapshot)
CV_DEFINE_JSON(DNSTraceSourceSnapshot)
CV_DEFINE_JSON(DNSSnapshot)

}  // namespace cv::runshared
