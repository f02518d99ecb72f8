// The records of a runtime's DNS state as its DNS service explains itself: listeners and host
// registration, relay nodes and local networks, per-source resolvers with their upstreams and
// caches, mirrored inventories and forwarding counters. Plain values the caller owns; they
// travel as JSON in the local API: keys in field order, "omitted when empty" keys left out for
// empty values, every other list written as [] (null read as empty), times in RFC 3339.
// Sources read "any", "node:" + node id or "net:" + network id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace cv::runshared {

struct DnsSystemResolverSnapshot {
  std::string addr;                   // "addr": address and port
  std::vector<std::string> suffixes;  // "suffixes", omitted when empty: "M:", "S:", "R:" + domain

  friend bool operator==(const DnsSystemResolverSnapshot&,
                         const DnsSystemResolverSnapshot&) = default;
};

struct DnsStatusSnapshot {
  std::string applier_name;                 // "applierName"
  bool dns_proxy_ready = false;             // "dnsProxyReady"
  std::string dns_proxy_last_error;         // "dnsProxyLastError", omitted when empty
  std::string tunnel_state = "down";        // "tunnelState"
  std::string tunnel_interface;             // "tunnelInterface", omitted when empty
  std::string tunnel_address;               // "tunnelAddress", omitted when empty
  bool system_resolver_registered = false;  // "systemResolverRegistered"
  std::string system_resolver_last_error;   // "systemResolverLastError", omitted when empty
  std::vector<std::string> listen_addrs;    // "listenAddrs"
  double requests_per_sec = 0;              // "requestsPerSec"
  std::vector<DnsSystemResolverSnapshot> system_resolvers;  // "systemResolvers"

  friend bool operator==(const DnsStatusSnapshot&, const DnsStatusSnapshot&) = default;
};

// A resolver a relay node advertises.
struct DnsAdvertisedResolverSnapshot {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port"
  std::vector<std::string> transports;      // "transports", omitted when empty
  std::string source;                       // "source", omitted when empty
  std::int64_t priority = 0;                // "priority"
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty

  friend bool operator==(const DnsAdvertisedResolverSnapshot&,
                         const DnsAdvertisedResolverSnapshot&) = default;
};

// A node relaying DNS for one network, as the controller announced it.
struct DnsRelayNodeSnapshot {
  std::string relay_node_id;                             // "relayNodeId"
  std::string relay_node_name;                           // "relayNodeName", omitted when empty
  bool is_self = false;                                  // "isSelf"
  std::string network_id;                                // "networkId"
  std::string network_name;                              // "networkName", omitted when empty
  std::string proxy_addr;                                // "proxyAddr", omitted when empty
  bool usable = false;                                   // "usable"
  std::string unavailable_reason;                        // "unavailableReason", omitted when empty
  std::vector<DnsAdvertisedResolverSnapshot> resolvers;  // "resolvers"
  std::vector<std::string> match_domains;                // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;               // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;                // "reverseZones", omitted when empty

  friend bool operator==(const DnsRelayNodeSnapshot&, const DnsRelayNodeSnapshot&) = default;
};

// A resolver on a local network.
struct DnsLANResolverSnapshot {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port"
  bool healthy = false;                     // "healthy"
  std::string transport;                    // "transport"
  std::string source;                       // "source", omitted when empty
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty

  friend bool operator==(const DnsLANResolverSnapshot&, const DnsLANResolverSnapshot&) = default;
};

// A local network of this node with the LAN resolvers it relays to.
struct DnsRelayNetworkSnapshot {
  std::string network_id;                         // "networkId"
  std::string network_name;                       // "networkName", omitted when empty
  std::string network_prefix;                     // "networkPrefix"
  std::string interface_name;                     // "interfaceName", omitted when empty
  std::optional<base::Time> observed_at;          // "observedAt", omitted when unset
  std::string confidence;                         // "confidence", omitted when empty
  std::vector<std::string> match_domains;         // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;        // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;         // "reverseZones", omitted when empty
  std::vector<DnsLANResolverSnapshot> resolvers;  // "resolvers"

  friend bool operator==(const DnsRelayNetworkSnapshot&, const DnsRelayNetworkSnapshot&) = default;
};

struct DnsRequesterProxyMetricsSnapshot {
  std::uint64_t messages_sent = 0;             // "messagesSent"
  std::uint64_t replies_received = 0;          // "repliesReceived"
  std::uint64_t transport_failures = 0;        // "transportFailures"
  std::uint64_t tcp_retries = 0;               // "tcpRetries"
  std::uint64_t answer_policy_rejections = 0;  // "answerPolicyRejections"

  friend bool operator==(const DnsRequesterProxyMetricsSnapshot&,
                         const DnsRequesterProxyMetricsSnapshot&) = default;
};

struct DnsRelayProxyRefusalSnapshot {
  std::uint64_t malformed_selector = 0;    // "malformedSelector"
  std::uint64_t unsupported_query = 0;     // "unsupportedQuery"
  std::uint64_t unknown_peer = 0;          // "unknownPeer"
  std::uint64_t route_not_authorized = 0;  // "routeNotAuthorized"
  std::uint64_t no_eligible_resolver = 0;  // "noEligibleResolver"

  friend bool operator==(const DnsRelayProxyRefusalSnapshot&,
                         const DnsRelayProxyRefusalSnapshot&) = default;
};

struct DnsRelayProxyMetricsSnapshot {
  std::uint64_t messages_received = 0;          // "messagesReceived"
  std::uint64_t messages_authorized = 0;        // "messagesAuthorized"
  std::uint64_t upstream_replies_returned = 0;  // "upstreamRepliesReturned"
  std::uint64_t requests_refused = 0;           // "requestsRefused"
  std::uint64_t upstream_failures = 0;          // "upstreamFailures"
  std::uint64_t answer_policy_rejections = 0;   // "answerPolicyRejections"
  DnsRelayProxyRefusalSnapshot refusals;        // "refusals"

  friend bool operator==(const DnsRelayProxyMetricsSnapshot&,
                         const DnsRelayProxyMetricsSnapshot&) = default;
};

struct DnsProxyMetricsSnapshot {
  DnsRequesterProxyMetricsSnapshot requester;  // "requester"
  DnsRelayProxyMetricsSnapshot relay;          // "relay"

  friend bool operator==(const DnsProxyMetricsSnapshot&, const DnsProxyMetricsSnapshot&) = default;
};

struct DnsLocalRecordDetail {
  std::string name;         // "name"
  std::string record_type;  // "recordType"
  std::string value;        // "value"

  friend bool operator==(const DnsLocalRecordDetail&, const DnsLocalRecordDetail&) = default;
};

// An upstream server of a source resolver.
struct DnsSourceUpstreamSnapshot {
  std::string kind;                         // "kind": "remote-relay" or "system"
  std::string endpoint;                     // "endpoint"
  std::string relay_node_id;                // "relayNodeId", omitted when empty
  std::string relay_node_name;              // "relayNodeName", omitted when empty
  std::string network_id;                   // "networkId", omitted when empty
  std::string network_name;                 // "networkName", omitted when empty
  std::vector<std::string> transports;      // "transports", omitted when empty
  std::vector<std::string> match_domains;   // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;   // "reverseZones", omitted when empty
  std::int64_t allowed_prefix_count = 0;    // "allowedPrefixCount"
  // "advertisedResolvers", omitted when empty.
  std::vector<DnsAdvertisedResolverSnapshot> advertised_resolvers;

  friend bool operator==(const DnsSourceUpstreamSnapshot&,
                         const DnsSourceUpstreamSnapshot&) = default;
};

struct DnsSourceNetworkViewSnapshot {
  std::string provider_node_id;    // "providerNodeId"
  std::string provider_node_name;  // "providerNodeName", omitted when empty
  std::string target_id;           // "targetId"

  friend bool operator==(const DnsSourceNetworkViewSnapshot&,
                         const DnsSourceNetworkViewSnapshot&) = default;
};

// An inventory zone a source may see.
struct DnsSourceNetworkZoneSnapshot {
  std::string network_id;                           // "networkId"
  std::string network_name;                         // "networkName", omitted when empty
  std::string domain;                               // "domain"
  std::vector<DnsSourceNetworkViewSnapshot> views;  // "views"
  std::int64_t permitted_prefix_count = 0;          // "permittedPrefixCount"
  std::uint64_t connectivity_generation = 0;        // "connectivityGeneration"

  friend bool operator==(const DnsSourceNetworkZoneSnapshot&,
                         const DnsSourceNetworkZoneSnapshot&) = default;
};

struct DnsResolverCachedQueryEntry {
  std::string query_key;           // "queryKey": name|type|class
  base::Time expires_at;           // "expiresAt": the zero time for no expiry
  bool network_inventory = false;  // "networkInventory"

  friend bool operator==(const DnsResolverCachedQueryEntry&,
                         const DnsResolverCachedQueryEntry&) = default;
};

struct DnsProxyReference {
  std::string relay_node_id;    // "relayNodeId"
  std::string relay_node_name;  // "relayNodeName", omitted when empty
  std::string network_id;       // "networkId"
  std::string network_name;     // "networkName", omitted when empty
  std::string proxy_addr;       // "proxyAddr"

  friend bool operator==(const DnsProxyReference&, const DnsProxyReference&) = default;
};

// What a "peers" resolver learned about relay proxies for one query name.
struct DnsAdaptiveCacheEntry {
  std::string query_name;                            // "queryName"
  std::optional<DnsProxyReference> preferred_proxy;  // "preferredProxy", omitted when unset
  std::vector<DnsProxyReference> failed_proxies;     // "failedProxies", omitted when empty
  base::Time last_used_at;                           // "lastUsedAt"

  friend bool operator==(const DnsAdaptiveCacheEntry&, const DnsAdaptiveCacheEntry&) = default;
};

// One per-source resolver.
struct DnsSourceResolverSnapshot {
  std::uint64_t id = 0;                                     // "id"
  std::string source;                                       // "source"
  std::string source_name;                                  // "sourceName", omitted when empty
  std::string implementation;                               // "implementation": "local", "peers"
  float requests_per_sec = 0;                               // "requestsPerSec"
  std::vector<DnsLocalRecordDetail> local_records;          // "localRecords", omitted when empty
  std::int64_t upstream_count = 0;                          // "upstreamCount"
  std::vector<DnsSourceUpstreamSnapshot> upstreams;         // "upstreams"
  std::vector<DnsSourceNetworkZoneSnapshot> network_zones;  // "networkZones", omitted when empty
  std::string next_resolver;                                // "nextResolver", omitted when empty
  std::string next_resolver_impl;  // "nextResolverImpl", omitted when empty
  // "cachedQueries" and "adaptiveCache", omitted when empty: only in a resolver's own record.
  std::vector<DnsResolverCachedQueryEntry> cached_queries;
  std::vector<DnsAdaptiveCacheEntry> adaptive_cache;
  std::int64_t response_cache_entry_count = 0;           // "responseCacheEntryCount"
  std::int64_t network_inventory_cache_entry_count = 0;  // "networkInventoryCacheEntryCount"
  std::int64_t adaptive_cache_entry_count = 0;           // "adaptiveCacheEntryCount"

  friend bool operator==(const DnsSourceResolverSnapshot&,
                         const DnsSourceResolverSnapshot&) = default;
};

struct DnsResolversSnapshot {
  std::vector<DnsSourceResolverSnapshot> resolvers;  // "resolvers": by id, then source

  friend bool operator==(const DnsResolversSnapshot&, const DnsResolversSnapshot&) = default;
};

struct DnsNetworkInventoryViewSnapshot {
  std::string provider_node_id;            // "providerNodeId"
  std::string provider_node_name;          // "providerNodeName", omitted when empty
  std::string target_id;                   // "targetId"
  std::int64_t device_count = 0;           // "deviceCount"
  std::uint64_t inventory_generation = 0;  // "inventoryGeneration"
  base::Time last_success;                 // "lastSuccess": the zero time before the first
  base::Time expires_at;                   // "expiresAt": the zero time while none was taken
  bool valid = false;                      // "valid"
  bool refreshing = false;                 // "refreshing"
  std::string last_error;                  // "lastError", omitted when empty

  friend bool operator==(const DnsNetworkInventoryViewSnapshot&,
                         const DnsNetworkInventoryViewSnapshot&) = default;
};

struct DnsNetworkInventoryZoneSnapshot {
  std::string network_id;                              // "networkId"
  std::string network_name;                            // "networkName", omitted when empty
  std::string domain;                                  // "domain"
  std::vector<DnsNetworkInventoryViewSnapshot> views;  // "views"

  friend bool operator==(const DnsNetworkInventoryZoneSnapshot&,
                         const DnsNetworkInventoryZoneSnapshot&) = default;
};

// What applies to a query made by this node itself.
struct DnsEffectiveResolutionSnapshot {
  std::string source;                                       // "source"
  std::string source_name;                                  // "sourceName", omitted when empty
  std::int64_t local_record_count = 0;                      // "localRecordCount"
  std::vector<DnsSourceNetworkZoneSnapshot> network_zones;  // "networkZones"
  std::vector<DnsSourceUpstreamSnapshot> relay_upstreams;   // "relayUpstreams"
  std::vector<DnsSourceUpstreamSnapshot> system_upstreams;  // "systemUpstreams"

  friend bool operator==(const DnsEffectiveResolutionSnapshot&,
                         const DnsEffectiveResolutionSnapshot&) = default;
};

// A source a trace may simulate.
struct DnsTraceSourceSnapshot {
  std::string source;        // "source": "net:" + network id
  std::string source_name;   // "sourceName", omitted when empty
  bool operational = false;  // "operational"

  friend bool operator==(const DnsTraceSourceSnapshot&, const DnsTraceSourceSnapshot&) = default;
};

// The whole DNS state of one runtime.
struct DnsSnapshot {
  DnsStatusSnapshot status;                                        // "status"
  std::vector<DnsRelayNodeSnapshot> relay_nodes;                   // "relayNodes"
  std::vector<DnsRelayNetworkSnapshot> relay_networks;             // "relayNetworks"
  DnsProxyMetricsSnapshot proxy_metrics;                           // "proxyMetrics"
  DnsResolversSnapshot resolvers;                                  // "resolvers"
  std::vector<DnsNetworkInventoryZoneSnapshot> network_inventory;  // "networkInventory"
  DnsEffectiveResolutionSnapshot effective_resolution;             // "effectiveResolution"
  std::vector<DnsTraceSourceSnapshot> trace_sources;               // "traceSources"

  friend bool operator==(const DnsSnapshot&, const DnsSnapshot&) = default;
};

void to_json(base::Json& j, const DnsSystemResolverSnapshot& v);
void from_json(const base::Json& j, DnsSystemResolverSnapshot& v);
void to_json(base::Json& j, const DnsStatusSnapshot& v);
void from_json(const base::Json& j, DnsStatusSnapshot& v);
void to_json(base::Json& j, const DnsAdvertisedResolverSnapshot& v);
void from_json(const base::Json& j, DnsAdvertisedResolverSnapshot& v);
void to_json(base::Json& j, const DnsRelayNodeSnapshot& v);
void from_json(const base::Json& j, DnsRelayNodeSnapshot& v);
void to_json(base::Json& j, const DnsLANResolverSnapshot& v);
void from_json(const base::Json& j, DnsLANResolverSnapshot& v);
void to_json(base::Json& j, const DnsRelayNetworkSnapshot& v);
void from_json(const base::Json& j, DnsRelayNetworkSnapshot& v);
void to_json(base::Json& j, const DnsRequesterProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DnsRequesterProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DnsRelayProxyRefusalSnapshot& v);
void from_json(const base::Json& j, DnsRelayProxyRefusalSnapshot& v);
void to_json(base::Json& j, const DnsRelayProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DnsRelayProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DnsProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DnsProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DnsLocalRecordDetail& v);
void from_json(const base::Json& j, DnsLocalRecordDetail& v);
void to_json(base::Json& j, const DnsSourceUpstreamSnapshot& v);
void from_json(const base::Json& j, DnsSourceUpstreamSnapshot& v);
void to_json(base::Json& j, const DnsSourceNetworkViewSnapshot& v);
void from_json(const base::Json& j, DnsSourceNetworkViewSnapshot& v);
void to_json(base::Json& j, const DnsSourceNetworkZoneSnapshot& v);
void from_json(const base::Json& j, DnsSourceNetworkZoneSnapshot& v);
void to_json(base::Json& j, const DnsResolverCachedQueryEntry& v);
void from_json(const base::Json& j, DnsResolverCachedQueryEntry& v);
void to_json(base::Json& j, const DnsProxyReference& v);
void from_json(const base::Json& j, DnsProxyReference& v);
void to_json(base::Json& j, const DnsAdaptiveCacheEntry& v);
void from_json(const base::Json& j, DnsAdaptiveCacheEntry& v);
void to_json(base::Json& j, const DnsSourceResolverSnapshot& v);
void from_json(const base::Json& j, DnsSourceResolverSnapshot& v);
void to_json(base::Json& j, const DnsResolversSnapshot& v);
void from_json(const base::Json& j, DnsResolversSnapshot& v);
void to_json(base::Json& j, const DnsNetworkInventoryViewSnapshot& v);
void from_json(const base::Json& j, DnsNetworkInventoryViewSnapshot& v);
void to_json(base::Json& j, const DnsNetworkInventoryZoneSnapshot& v);
void from_json(const base::Json& j, DnsNetworkInventoryZoneSnapshot& v);
void to_json(base::Json& j, const DnsEffectiveResolutionSnapshot& v);
void from_json(const base::Json& j, DnsEffectiveResolutionSnapshot& v);
void to_json(base::Json& j, const DnsTraceSourceSnapshot& v);
void from_json(const base::Json& j, DnsTraceSourceSnapshot& v);
void to_json(base::Json& j, const DnsSnapshot& v);
void from_json(const base::Json& j, DnsSnapshot& v);

}  // namespace cv::runshared
