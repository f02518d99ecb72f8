#include "pkg/runtime/runshared/records/diagnostics_records.h"

#include "base/json_fields.h"

namespace cv::runshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<ConntrackFlowsSnapshot> auto& r) {
  v.Field("flows", r.flows);
}

template <class V>
void Fields(V& v, base::RecordOf<FirewallRulesSnapshot> auto& r) {
  v.Field("rules", r.rules);
}

template <class V>
void Fields(V& v, base::RecordOf<OutboundNATRule> auto& r) {
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.Field("translatedSource", r.translated_source);
}

template <class V>
void Fields(V& v, base::RecordOf<InboundNATRule> auto& r) {
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.Field("egressInterface", r.egress_interface);
}

template <class V>
void Fields(V& v, base::RecordOf<NATRulesSnapshot> auto& r) {
  v.Field("outbound", r.outbound);
  v.Field("inbound", r.inbound);
}

template <class V>
void Fields(V& v, base::RecordOf<MasqueradingRule> auto& r) {
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.Field("natSide", r.nat_side);
}

template <class V>
void Fields(V& v, base::RecordOf<MasqueradingSnapshot> auto& r) {
  v.Field("supported", r.supported);
  v.Field("ruleCount", r.rule_count);
  v.Field("sourceSideRuleCount", r.source_side_rule_count);
  v.Field("destinationSideRuleCount", r.destination_side_rule_count);
  v.OmitEmpty("lastApplyError", r.last_apply_error);
  v.OmitEmpty("updatedAt", r.updated_at);
  v.Field("rules", r.rules);
}

template <class V>
void Fields(V& v, base::RecordOf<IncludedRoute> auto& r) {
  v.Field("destination", r.destination);
  v.OmitEmpty("interfaceName", r.interface_name);
  v.OmitEmpty("nextHop", r.next_hop);
  v.OmitEmpty("peerNodeId", r.peer_node_id);
  v.OmitEmpty("peerNodeName", r.peer_node_name);
}

template <class V>
void Fields(V& v, base::RecordOf<MaskedIncludedRoute> auto& r) {
  v.Field("destination", r.destination);
  v.OmitEmpty("nextHop", r.next_hop);
  v.OmitEmpty("peerNodeId", r.peer_node_id);
  v.OmitEmpty("peerNodeName", r.peer_node_name);
}

template <class V>
void Fields(V& v, base::RecordOf<ExcludedRoute> auto& r) {
  v.Field("destination", r.destination);
  v.OmitEmpty("interfaceName", r.interface_name);
  v.OmitEmpty("gateway", r.gateway);
  v.OmitEmpty("sourceAddress", r.source_address);
}

template <class V>
void Fields(V& v, base::RecordOf<RoutesSnapshot> auto& r) {
  v.Field("included", r.included);
  v.OmitEmpty("maskedIncluded", r.masked_included);
  v.Field("excluded", r.excluded);
  v.OmitEmpty("lastApplyError", r.last_apply_error);
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityPolicy> auto& r) {
  v.Field("index", r.index);
  v.Field("id", r.id);
  v.Field("status", r.status);
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.Field("sourceNetworkMode", r.source_network_mode);
  v.Field("connectivityClass", r.connectivity_class);
  v.Field("bidirectional", r.bidirectional);
  v.Field("enabled", r.enabled);
  v.OmitEmpty("validFrom", r.valid_from);
  v.OmitEmpty("validUntil", r.valid_until);
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityPoliciesSnapshot> auto& r) {
  v.Field("policies", r.policies);  // null without a manifest
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityRoutePolicyRef> auto& r) {
  v.Field("index", r.index);
  v.Field("id", r.id);
  v.OmitEmpty("summary", r.summary);
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityRouteService> auto& r) {
  v.OmitEmpty("id", r.id);
  v.OmitEmpty("protocol", r.protocol);
  v.OmitEmpty("port", r.port);
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityRoute> auto& r) {
  v.Field("index", r.index);
  v.Field("id", r.id);
  v.Field("direction", r.direction);
  v.Field("sourceNodeId", r.source_node_id);
  v.Field("destinationNodeId", r.destination_node_id);
  v.OmitEmpty("sourceNodeName", r.source_node_name);
  v.OmitEmpty("destinationNodeName", r.destination_node_name);
  v.Field("source", r.source);
  v.Field("destination", r.destination);
  v.OmitEmpty("sourceName", r.source_name);
  v.OmitEmpty("destinationName", r.destination_name);
  v.OmitEmpty("sourceServices", r.source_services);
  v.OmitEmpty("destinationServices", r.destination_services);
  v.Field("sourcePrefixes", r.source_prefixes);
  v.Field("destinationPrefixes", r.destination_prefixes);
  v.OmitEmpty("packetSourcePrefixes", r.packet_source_prefixes);
  v.OmitEmpty("packetDestinationPrefixes", r.packet_destination_prefixes);
  v.OmitEmpty("sourceNetworkMode", r.source_network_mode);
  v.Field("trafficSelector", r.traffic_selector);
  v.Field("connectivityClass", r.connectivity_class);
  v.OmitEmpty("targetId", r.target_id);
  v.OmitEmpty("targetName", r.target_name);
  v.Field("status", r.status);
  v.Field("availability", r.availability);
  v.Field("activation", r.activation);
  v.Field("policyRefs", r.policy_refs);
}

template <class V>
void Fields(V& v, base::RecordOf<SecurityRoutesSnapshot> auto& r) {
  v.Field("generation", r.generation);
  v.Field("routes", r.routes);
}

}  // namespace

CV_DEFINE_JSON(ConntrackFlowsSnapshot)
CV_DEFINE_JSON(FirewallRulesSnapshot)
CV_DEFINE_JSON(OutboundNATRule)
CV_DEFINE_JSON(InboundNATRule)
CV_DEFINE_JSON(NATRulesSnapshot)
CV_DEFINE_JSON(MasqueradingRule)
CV_DEFINE_JSON(MasqueradingSnapshot)
CV_DEFINE_JSON(IncludedRoute)
CV_DEFINE_JSON(MaskedIncludedRoute)
CV_DEFINE_JSON(ExcludedRoute)
CV_DEFINE_JSON(RoutesSnapshot)
CV_DEFINE_JSON(SecurityPolicy)
CV_DEFINE_JSON(SecurityPoliciesSnapshot)
CV_DEFINE_JSON(SecurityRoutePolicyRef)
CV_DEFINE_JSON(SecurityRouteService)
CV_DEFINE_JSON(SecurityRoute)
CV_DEFINE_JSON(SecurityRoutesSnapshot)

}  // namespace cv::runshared
