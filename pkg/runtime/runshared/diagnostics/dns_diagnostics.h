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

struct DNSSystemResolverSnapshot {
  std::string addr;                   // "addr": address and port
  std::vector<std::string> suffixes;  // "suffixes", omitted when empty: "M:", "S:", "R:" + domain

  friend bool operator==(const DNSSystemResolverSnapshot&,
                         const DNSSystemResolverSnapshot&) = default;
};

struct DNSStatusSnapshot {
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
  std::vector<DNSSystemResolverSnapshot> system_resolvers;  // "systemResolvers"

  friend bool operator==(const DNSStatusSnapshot&, const DNSStatusSnapshot&) = default;
};

// A resolver a relay node advertises.
struct DNSAdvertisedResolverSnapshot {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port"
  std::vector<std::string> transports;      // "transports", omitted when empty
  std::string source;                       // "source", omitted when empty
  std::int64_t priority = 0;                // "priority"
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty

  friend bool operator==(const DNSAdvertisedResolverSnapshot&,
                         const DNSAdvertisedResolverSnapshot&) = default;
};

// A node relaying DNS for one network, as the controller announced it.
struct DNSRelayNodeSnapshot {
  std::string relay_node_id;                             // "relayNodeId"
  std::string relay_node_name;                           // "relayNodeName", omitted when empty
  bool is_self = false;                                  // "isSelf"
  std::string network_id;                                // "networkId"
  std::string network_name;                              // "networkName", omitted when empty
  std::string proxy_addr;                                // "proxyAddr", omitted when empty
  bool usable = false;                                   // "usable"
  std::string unavailable_reason;                        // "unavailableReason", omitted when empty
  std::vector<DNSAdvertisedResolverSnapshot> resolvers;  // "resolvers"
  std::vector<std::string> match_domains;                // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;               // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;                // "reverseZones", omitted when empty

  friend bool operator==(const DNSRelayNodeSnapshot&, const DNSRelayNodeSnapshot&) = default;
};

// A resolver on a local network.
struct DNSLANResolverSnapshot {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port"
  bool healthy = false;                     // "healthy"
  std::string transport;                    // "transport"
  std::string source;                       // "source", omitted when empty
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty

  friend bool operator==(const DNSLANResolverSnapshot&, const DNSLANResolverSnapshot&) = default;
};

// A local network of this node with the LAN resolvers it relays to.
struct DNSRelayNetworkSnapshot {
  std::string network_id;                         // "networkId"
  std::string network_name;                       // "networkName", omitted when empty
  std::string network_prefix;                     // "networkPrefix"
  std::string interface_name;                     // "interfaceName", omitted when empty
  std::optional<base::Time> observed_at;          // "observedAt", omitted when unset
  std::string confidence;                         // "confidence", omitted when empty
  std::vector<std::string> match_domains;         // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;        // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;         // "reverseZones", omitted when empty
  std::vector<DNSLANResolverSnapshot> resolvers;  // "resolvers"

  friend bool operator==(const DNSRelayNetworkSnapshot&, const DNSRelayNetworkSnapshot&) = default;
};

struct DNSRequesterProxyMetricsSnapshot {
  std::uint64_t messages_sent = 0;             // "messagesSent"
  std::uint64_t replies_received = 0;          // "repliesReceived"
  std::uint64_t transport_failures = 0;        // "transportFailures"
  std::uint64_t tcp_retries = 0;               // "tcpRetries"
  std::uint64_t answer_policy_rejections = 0;  // "answerPolicyRejections"

  friend bool operator==(const DNSRequesterProxyMetricsSnapshot&,
                         const DNSRequesterProxyMetricsSnapshot&) = default;
};

struct DNSRelayProxyRefusalSnapshot {
  std::uint64_t malformed_selector = 0;    // "malformedSelector"
  std::uint64_t unsupported_query = 0;     // "unsupportedQuery"
  std::uint64_t unknown_peer = 0;          // "unknownPeer"
  std::uint64_t route_not_authorized = 0;  // "routeNotAuthorized"
  std::uint64_t no_eligible_resolver = 0;  // "noEligibleResolver"

  friend bool operator==(const DNSRelayProxyRefusalSnapshot&,
                         const DNSRelayProxyRefusalSnapshot&) = default;
};

struct DNSRelayProxyMetricsSnapshot {
  std::uint64_t messages_received = 0;          // "messagesReceived"
  std::uint64_t messages_authorized = 0;        // "messagesAuthorized"
  std::uint64_t upstream_replies_returned = 0;  // "upstreamRepliesReturned"
  std::uint64_t requests_refused = 0;           // "requestsRefused"
  std::uint64_t upstream_failures = 0;          // "upstreamFailures"
  std::uint64_t answer_policy_rejections = 0;   // "answerPolicyRejections"
  DNSRelayProxyRefusalSnapshot refusals;        // "refusals"

  friend bool operator==(const DNSRelayProxyMetricsSnapshot&,
                         const DNSRelayProxyMetricsSnapshot&) = default;
};

struct DNSProxyMetricsSnapshot {
  DNSRequesterProxyMetricsSnapshot requester;  // "requester"
  DNSRelayProxyMetricsSnapshot relay;          // "relay"

  friend bool operator==(const DNSProxyMetricsSnapshot&, const DNSProxyMetricsSnapshot&) = default;
};

struct DNSLocalRecordDetail {
  std::string name;         // "name"
  std::string record_type;  // "recordType"
  std::string value;        // "value"

  friend bool operator==(const DNSLocalRecordDetail&, const DNSLocalRecordDetail&) = default;
};

// An upstream server of a source resolver.
struct DNSSourceUpstreamSnapshot {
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
  std::vector<DNSAdvertisedResolverSnapshot> advertised_resolvers;

  friend bool operator==(const DNSSourceUpstreamSnapshot&,
                         const DNSSourceUpstreamSnapshot&) = default;
};

struct DNSSourceNetworkViewSnapshot {
  std::string provider_node_id;    // "providerNodeId"
  std::string provider_node_name;  // "providerNodeName", omitted when empty
  std::string target_id;           // "targetId"

  friend bool operator==(const DNSSourceNetworkViewSnapshot&,
                         const DNSSourceNetworkViewSnapshot&) = default;
};

// An inventory zone a source may see.
struct DNSSourceNetworkZoneSnapshot {
  std::string network_id;                           // "networkId"
  std::string network_name;                         // "networkName", omitted when empty
  std::string domain;                               // "domain"
  std::vector<DNSSourceNetworkViewSnapshot> views;  // "views"
  std::int64_t permitted_prefix_count = 0;          // "permittedPrefixCount"
  std::uint64_t connectivity_generation = 0;        // "connectivityGeneration"

  friend bool operator==(const DNSSourceNetworkZoneSnapshot&,
                         const DNSSourceNetworkZoneSnapshot&) = default;
};

struct DNSResolverCachedQueryEntry {
  std::string query_key;           // "queryKey": name|type|class
  base::Time expires_at;           // "expiresAt": the zero time for no expiry
  bool network_inventory = false;  // "networkInventory"

  friend bool operator==(const DNSResolverCachedQueryEntry&,
                         const DNSResolverCachedQueryEntry&) = default;
};

struct DNSProxyReference {
  std::string relay_node_id;    // "relayNodeId"
  std::string relay_node_name;  // "relayNodeName", omitted when empty
  std::string network_id;       // "networkId"
  std::string network_name;     // "networkName", omitted when empty
  std::string proxy_addr;       // "proxyAddr"

  friend bool operator==(const DNSProxyReference&, const DNSProxyReference&) = default;
};

// What a "peers" resolver learned about relay proxies for one query name.
struct DNSAdaptiveCacheEntry {
  std::string query_name;                            // "queryName"
  std::optional<DNSProxyReference> preferred_proxy;  // "preferredProxy", omitted when unset
  std::vector<DNSProxyReference> failed_proxies;     // "failedProxies", omitted when empty
  base::Time last_used_at;                           // "lastUsedAt"

  friend bool operator==(const DNSAdaptiveCacheEntry&, const DNSAdaptiveCacheEntry&) = default;
};

// One per-source resolver.
struct DNSSourceResolverSnapshot {
  std::uint64_t id = 0;                                     // "id"
  std::string source;                                       // "source"
  std::string source_name;                                  // "sourceName", omitted when empty
  std::string implementation;                               // "implementation": "local", "peers"
  float requests_per_sec = 0;                               // "requestsPerSec"
  std::vector<DNSLocalRecordDetail> local_records;          // "localRecords", omitted when empty
  std::int64_t upstream_count = 0;                          // "upstreamCount"
  std::vector<DNSSourceUpstreamSnapshot> upstreams;         // "upstreams"
  std::vector<DNSSourceNetworkZoneSnapshot> network_zones;  // "networkZones", omitted when empty
  std::string next_resolver;                                // "nextResolver", omitted when empty
  std::string next_resolver_impl;  // "nextResolverImpl", omitted when empty
  // "cachedQueries" and "adaptiveCache", omitted when empty: only in a resolver's own record.
  std::vector<DNSResolverCachedQueryEntry> cached_queries;
  std::vector<DNSAdaptiveCacheEntry> adaptive_cache;
  std::int64_t response_cache_entry_count = 0;           // "responseCacheEntryCount"
  std::int64_t network_inventory_cache_entry_count = 0;  // "networkInventoryCacheEntryCount"
  std::int64_t adaptive_cache_entry_count = 0;           // "adaptiveCacheEntryCount"

  friend bool operator==(const DNSSourceResolverSnapshot&,
                         const DNSSourceResolverSnapshot&) = default;
};

struct DNSResolversSnapshot {
  std::vector<DNSSourceResolverSnapshot> resolvers;  // "resolvers": by id, then source

  friend bool operator==(const DNSResolversSnapshot&, const DNSResolversSnapshot&) = default;
};

struct DNSNetworkInventoryViewSnapshot {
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

  friend bool operator==(const DNSNetworkInventoryViewSnapshot&,
                         const DNSNetworkInventoryViewSnapshot&) = default;
};

struct DNSNetworkInventoryZoneSnapshot {
  std::string network_id;                              // "networkId"
  std::string network_name;                            // "networkName", omitted when empty
  std::string domain;                                  // "domain"
  std::vector<DNSNetworkInventoryViewSnapshot> views;  // "views"

  friend bool operator==(const DNSNetworkInventoryZoneSnapshot&,
                         const DNSNetworkInventoryZoneSnapshot&) = default;
};

// What applies to a query made by this node itself.
struct DNSEffectiveResolutionSnapshot {
  std::string source;                                       // "source"
  std::string source_name;                                  // "sourceName", omitted when empty
  std::int64_t local_record_count = 0;                      // "localRecordCount"
  std::vector<DNSSourceNetworkZoneSnapshot> network_zones;  // "networkZones"
  std::vector<DNSSourceUpstreamSnapshot> relay_upstreams;   // "relayUpstreams"
  std::vector<DNSSourceUpstreamSnapshot> system_upstreams;  // "systemUpstreams"

  friend bool operator==(const DNSEffectiveResolutionSnapshot&,
                         const DNSEffectiveResolutionSnapshot&) = default;
};

// A source a trace may simulate.
struct DNSTraceSourceSnapshot {
  std::string source;        // "source": "net:" + network id
  std::string source_name;   // "sourceName", omitted when empty
  bool operational = false;  // "operational"

  friend bool operator==(const DNSTraceSourceSnapshot&, const DNSTraceSourceSnapshot&) = default;
};

// The whole DNS state of one runtime.
struct DNSSnapshot {
  DNSStatusSnapshot status;                                        // "status"
  std::vector<DNSRelayNodeSnapshot> relay_nodes;                   // "relayNodes"
  std::vector<DNSRelayNetworkSnapshot> relay_networks;             // "relayNetworks"
  DNSProxyMetricsSnapshot proxy_metrics;                           // "proxyMetrics"
  DNSResolversSnapshot resolvers;                                  // "resolvers"
  std::vector<DNSNetworkInventoryZoneSnapshot> network_inventory;  // "networkInventory"
  DNSEffectiveResolutionSnapshot effective_resolution;             // "effectiveResolution"
  std::vector<DNSTraceSourceSnapshot> trace_sources;               // "traceSources"

  friend bool operator==(const DNSSnapshot&, const DNSSnapshot&) = default;
};

void to_json(base::Json& j, const DNSSystemResolverSnapshot& v);
void from_json(const base::Json& j, DNSSystemResolverSnapshot& v);
void to_json(base::Json& j, const DNSStatusSnapshot& v);
void from_json(const base::Json& j, DNSStatusSnapshot& v);
void to_json(base::Json& j, const DNSAdvertisedResolverSnapshot& v);
void from_json(const base::Json& j, DNSAdvertisedResolverSnapshot& v);
void to_json(base::Json& j, const DNSRelayNodeSnapshot& v);
void from_json(const base::Json& j, DNSRelayNodeSnapshot& v);
void to_json(base::Json& j, const DNSLANResolverSnapshot& v);
void from_json(const base::Json& j, DNSLANResolverSnapshot& v);
void to_json(base::Json& j, const DNSRelayNetworkSnapshot& v);
void from_json(const base::Json& j, DNSRelayNetworkSnapshot& v);
void to_json(base::Json& j, const DNSRequesterProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DNSRequesterProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DNSRelayProxyRefusalSnapshot& v);
void from_json(const base::Json& j, DNSRelayProxyRefusalSnapshot& v);
void to_json(base::Json& j, const DNSRelayProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DNSRelayProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DNSProxyMetricsSnapshot& v);
void from_json(const base::Json& j, DNSProxyMetricsSnapshot& v);
void to_json(base::Json& j, const DNSLocalRecordDetail& v);
void from_json(const base::Json& j, DNSLocalRecordDetail& v);
void to_json(base::Json& j, const DNSSourceUpstreamSnapshot& v);
void from_json(const base::Json& j, DNSSourceUpstreamSnapshot& v);
void to_json(base::Json& j, const DNSSourceNetworkViewSnapshot& v);
void from_json(const base::Json& j, DNSSourceNetworkViewSnapshot& v);
void to_json(base::Json& j, const DNSSourceNetworkZoneSnapshot& v);
void from_json(const base::Json& j, DNSSourceNetworkZoneSnapshot& v);
void to_json(base::Json& j, const DNSResolverCachedQueryEntry& v);
void from_json(const base::Json& j, DNSResolverCachedQueryEntry& v);
void to_json(base::Json& j, const DNSProxyReference& v);
void from_json(const base::Json& j, DNSProxyReference& v);
void to_json(base::Json& j, const DNSAdaptiveCacheEntry& v);
void from_json(const base::Json& j, DNSAdaptiveCacheEntry& v);
void to_json(base::Json& j, const DNSSourceResolverSnapshot& v);
void from_json(const base::Json& j, DNSSourceResolverSnapshot& v);
void to_json(base::Json& j, const DNSResolversSnapshot& v);
void from_json(const base::Json& j, DNSResolversSnapshot& v);
void to_json(base::Json& j, const DNSNetworkInventoryViewSnapshot& v);
void from_json(const base::Json& j, DNSNetworkInventoryViewSnapshot& v);
void to_json(base::Json& j, const DNSNetworkInventoryZoneSnapshot& v);
void from_json(const base::Json& j, DNSNetworkInventoryZoneSnapshot& v);
void to_json(base::Json& j, const DNSEffectiveResolutionSnapshot& v);
void from_json(const base::Json& j, DNSEffectiveResolutionSnapshot& v);
void to_json(base::Json& j, const DNSTraceSourceSnapshot& v);
void from_json(const base::Json& j, DNSTraceSourceSnapshot& v);
void to_json(base::Json& j, const DNSSnapshot& v);
void from_json(const base::Json& j, DNSSnapshot& v);

}  // namespace cv::runshared
