// The diagnostics records of a running profile: the firewall's flows and rules, the address
// translation and masquerading rules, the routes on the host, the security policies and the
// routes compiled from them (the host's interfaces are DiscoveredNetworkFacts of
// network_records.h), and the interfaces through which the runtime asks their producers. The
// records are plain values the caller owns; they travel as JSON in the local API (keys in field
// order, "omitted when empty" keys left out for empty values, every other list written as []
// unless noted, null read as empty).
//
// Threads: a producer builds a new record on every call from copies of its state, on the
// caller's thread (the runtime's loop); nothing in a record points into the producer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platfw/diagnostics.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runshared {

struct ConntrackFlowsSnapshot {
  std::vector<platfw::FlowSnapshot> flows;  // "flows", in the engine's display order

  friend bool operator==(const ConntrackFlowsSnapshot&, const ConntrackFlowsSnapshot&) = default;
};

struct FirewallRulesSnapshot {
  // "rules": the engine's rules, then those the firewall could not build, each with its error.
  std::vector<platfw::RuleSnapshot> rules;

  friend bool operator==(const FirewallRulesSnapshot&, const FirewallRulesSnapshot&) = default;
};

// A source-translation rule of the firewall's translator.
struct OutboundNATRule {
  std::string source;             // "source": prefix
  std::string destination;        // "destination": prefix
  std::string translated_source;  // "translatedSource": address

  friend bool operator==(const OutboundNATRule&, const OutboundNATRule&) = default;
};

// A masquerading rule the platform's manager reports as applied.
struct InboundNATRule {
  std::string source;            // "source"
  std::string destination;       // "destination"
  std::string egress_interface;  // "egressInterface"

  friend bool operator==(const InboundNATRule&, const InboundNATRule&) = default;
};

struct NATRulesSnapshot {
  std::vector<OutboundNATRule> outbound;  // "outbound"
  std::vector<InboundNATRule> inbound;    // "inbound"

  friend bool operator==(const NATRulesSnapshot&, const NATRulesSnapshot&) = default;
};

struct MasqueradingRule {
  std::string source;       // "source": a prefix, "<tunnel>" for a rule without one
  std::string destination;  // "destination"
  std::string nat_side;     // "natSide": "source" or "destination"

  friend bool operator==(const MasqueradingRule&, const MasqueradingRule&) = default;
};

struct MasqueradingSnapshot {
  bool supported = false;                        // "supported"
  std::int64_t rule_count = 0;                   // "ruleCount"
  std::int64_t source_side_rule_count = 0;       // "sourceSideRuleCount"
  std::int64_t destination_side_rule_count = 0;  // "destinationSideRuleCount"
  std::string last_apply_error;                  // "lastApplyError", omitted when empty
  std::optional<base::Time> updated_at;          // "updatedAt", omitted when unset
  std::vector<MasqueradingRule> rules;           // "rules": those applied, in order

  friend bool operator==(const MasqueradingSnapshot&, const MasqueradingSnapshot&) = default;
};

// A route into the tunnel that the route manager applied.
struct IncludedRoute {
  std::string destination;     // "destination"
  std::string interface_name;  // "interfaceName", omitted when empty
  std::string next_hop;        // "nextHop", omitted when empty
  std::string peer_node_id;    // "peerNodeId", omitted when empty: the owner
  std::string peer_node_name;  // "peerNodeName", omitted when empty

  friend bool operator==(const IncludedRoute&, const IncludedRoute&) = default;
};

// A route of this node that the host does not carry, since another route to the same
// destination is installed in its place.
struct MaskedIncludedRoute {
  std::string destination;     // "destination"
  std::string next_hop;        // "nextHop", omitted when empty
  std::string peer_node_id;    // "peerNodeId", omitted when empty
  std::string peer_node_name;  // "peerNodeName", omitted when empty

  friend bool operator==(const MaskedIncludedRoute&, const MaskedIncludedRoute&) = default;
};

// A route keeping one underlay destination off the tunnel.
struct ExcludedRoute {
  std::string destination;     // "destination"
  std::string interface_name;  // "interfaceName", omitted when empty
  std::string gateway;         // "gateway", omitted when empty
  std::string source_address;  // "sourceAddress", omitted when empty

  friend bool operator==(const ExcludedRoute&, const ExcludedRoute&) = default;
};

struct RoutesSnapshot {
  std::vector<IncludedRoute> included;               // "included"
  std::vector<MaskedIncludedRoute> masked_included;  // "maskedIncluded", omitted when empty
  std::vector<ExcludedRoute> excluded;               // "excluded"
  std::string last_apply_error;                      // "lastApplyError", omitted when empty

  friend bool operator==(const RoutesSnapshot&, const RoutesSnapshot&) = default;
};

using SecurityPolicyStatus = std::string;
inline constexpr std::string_view kSecurityPolicyStatusActive = "active";
inline constexpr std::string_view kSecurityPolicyStatusInactive = "inactive";

struct SecurityPolicy {
  std::int64_t index = 0;                 // "index": position among all policies of the manifest
  std::string id;                         // "id"
  SecurityPolicyStatus status;            // "status"
  std::string source;                     // "source": the subject's text form
  std::string destination;                // "destination"
  std::string source_network_mode;        // "sourceNetworkMode", written even when empty
  std::string connectivity_class;         // "connectivityClass": "permanent" or "selectable"
  bool bidirectional = false;             // "bidirectional"
  bool enabled = false;                   // "enabled"
  std::optional<base::Time> valid_from;   // "validFrom", omitted when unset
  std::optional<base::Time> valid_until;  // "validUntil", omitted when unset

  friend bool operator==(const SecurityPolicy&, const SecurityPolicy&) = default;
};

struct SecurityPoliciesSnapshot {
  // "policies": in manifest order; null while no manifest has been accepted.
  std::optional<std::vector<SecurityPolicy>> policies;

  friend bool operator==(const SecurityPoliciesSnapshot&,
                         const SecurityPoliciesSnapshot&) = default;
};

struct SecurityRoutePolicyRef {
  std::int64_t index = 0;  // "index": the policy's position in the manifest
  std::string id;          // "id"
  std::string summary;     // "summary", omitted when empty

  friend bool operator==(const SecurityRoutePolicyRef&, const SecurityRoutePolicyRef&) = default;
};

struct SecurityRouteService {
  std::string id;          // "id", omitted when empty
  std::string protocol;    // "protocol", omitted when empty
  std::uint16_t port = 0;  // "port", omitted when empty

  friend bool operator==(const SecurityRouteService&, const SecurityRouteService&) = default;
};

struct SecurityRoute {
  std::int64_t index = 0;                             // "index": position in the sorted list
  std::string id;                                     // "id"
  std::string direction;                              // "direction"
  std::string source_node_id;                         // "sourceNodeId"
  std::string destination_node_id;                    // "destinationNodeId"
  std::string source_node_name;                       // "sourceNodeName", omitted when empty
  std::string destination_node_name;                  // "destinationNodeName", omitted when empty
  std::string source;                                 // "source": type:id
  std::string destination;                            // "destination"
  std::string source_name;                            // "sourceName", omitted when empty
  std::string destination_name;                       // "destinationName", omitted when empty
  std::vector<SecurityRouteService> source_services;  // "sourceServices", omitted when empty
  std::vector<SecurityRouteService> destination_services;  // "destinationServices", likewise
  std::vector<std::string> source_prefixes;                // "sourcePrefixes"
  std::vector<std::string> destination_prefixes;           // "destinationPrefixes"
  std::vector<std::string> packet_source_prefixes;  // "packetSourcePrefixes", omitted when empty
  std::vector<std::string> packet_destination_prefixes;  // "packetDestinationPrefixes", likewise
  std::string source_network_mode;                       // "sourceNetworkMode", omitted when empty
  ConnectivityTrafficSelector traffic_selector;          // "trafficSelector"
  std::string connectivity_class;                        // "connectivityClass"
  std::string target_id;                                 // "targetId", omitted when empty
  std::string target_name;                               // "targetName", omitted when empty
  std::string status;                                    // "status"
  std::string availability;                              // "availability"
  std::string activation;                                // "activation"
  std::vector<SecurityRoutePolicyRef> policy_refs;       // "policyRefs"

  friend bool operator==(const SecurityRoute&, const SecurityRoute&) = default;
};

struct SecurityRoutesSnapshot {
  std::uint64_t generation = 0;       // "generation": of the resolved policy snapshot
  std::vector<SecurityRoute> routes;  // "routes"

  friend bool operator==(const SecurityRoutesSnapshot&, const SecurityRoutesSnapshot&) = default;
};

// The producers' operations. A failure comes instead of a record: ErrDiagnosticsUnavailable
// while the producer lacks its source, ErrNATDisabled, ErrFirewallDisabled or
// ErrConnectionTrackingDisabled when the configuration switches the feature off.
class ConntrackDiagnosticsService {
 public:
  virtual ~ConntrackDiagnosticsService() = default;
  // The flows with their ages taken at now.
  virtual base::Result<ConntrackFlowsSnapshot> GetConntrackFlows(base::Time now) = 0;
};

class FirewallDiagnosticsService {
 public:
  virtual ~FirewallDiagnosticsService() = default;
  virtual base::Result<FirewallRulesSnapshot> GetFirewallRules() = 0;
};

class OutboundNATDiagnosticsService {
 public:
  virtual ~OutboundNATDiagnosticsService() = default;
  virtual base::Result<std::vector<OutboundNATRule>> GetOutboundNATRules() = 0;
};

class InboundNATDiagnosticsService {
 public:
  virtual ~InboundNATDiagnosticsService() = default;
  virtual base::Result<std::vector<InboundNATRule>> GetInboundNATRules() = 0;
};

class RouteDiagnosticsService {
 public:
  virtual ~RouteDiagnosticsService() = default;
  virtual base::Result<RoutesSnapshot> GetRoutes() = 0;
};

class MasqueradingDiagnosticsService {
 public:
  virtual ~MasqueradingDiagnosticsService() = default;
  virtual base::Result<MasqueradingSnapshot> GetMasquerading() = 0;
};

// A face of the object in the Security slot; every method may be called from any thread.
class SecurityDiagnosticsService {
 public:
  virtual ~SecurityDiagnosticsService() = default;
  // The display text of an entity of the accepted manifest: the name of a "net", "tag", "node",
  // "zone" or "group", the e-mail of a "user" (the type word trimmed, the id as given); empty
  // for any other word, an unknown id or no manifest.
  virtual std::string GetSecurityEntityName(const std::string& type,
                                            const std::string& id) const = 0;
  // Never fails; without an accepted manifest the list is null.
  virtual base::Result<SecurityPoliciesSnapshot> GetSecurityPolicies() const = 0;
};

void to_json(base::Json& j, const ConntrackFlowsSnapshot& v);
void from_json(const base::Json& j, ConntrackFlowsSnapshot& v);
void to_json(base::Json& j, const FirewallRulesSnapshot& v);
void from_json(const base::Json& j, FirewallRulesSnapshot& v);
void to_json(base::Json& j, const OutboundNATRule& v);
void from_json(const base::Json& j, OutboundNATRule& v);
void to_json(base::Json& j, const InboundNATRule& v);
void from_json(const base::Json& j, InboundNATRule& v);
void to_json(base::Json& j, const NATRulesSnapshot& v);
void from_json(const base::Json& j, NATRulesSnapshot& v);
void to_json(base::Json& j, const MasqueradingRule& v);
void from_json(const base::Json& j, MasqueradingRule& v);
void to_json(base::Json& j, const MasqueradingSnapshot& v);
void from_json(const base::Json& j, MasqueradingSnapshot& v);
void to_json(base::Json& j, const IncludedRoute& v);
void from_json(const base::Json& j, IncludedRoute& v);
void to_json(base::Json& j, const MaskedIncludedRoute& v);
void from_json(const base::Json& j, MaskedIncludedRoute& v);
void to_json(base::Json& j, const ExcludedRoute& v);
void from_json(const base::Json& j, ExcludedRoute& v);
void to_json(base::Json& j, const RoutesSnapshot& v);
void from_json(const base::Json& j, RoutesSnapshot& v);
void to_json(base::Json& j, const SecurityPolicy& v);
void from_json(const base::Json& j, SecurityPolicy& v);
void to_json(base::Json& j, const SecurityPoliciesSnapshot& v);
void from_json(const base::Json& j, SecurityPoliciesSnapshot& v);
void to_json(base::Json& j, const SecurityRoutePolicyRef& v);
void from_json(const base::Json& j, SecurityRoutePolicyRef& v);
void to_json(base::Json& j, const SecurityRouteService& v);
void from_json(const base::Json& j, SecurityRouteService& v);
void to_json(base::Json& j, const SecurityRoute& v);
void from_json(const base::Json& j, SecurityRoute& v);
void to_json(base::Json& j, const SecurityRoutesSnapshot& v);
void from_json(const base::Json& j, SecurityRoutesSnapshot& v);

}  // namespace cv::runshared
