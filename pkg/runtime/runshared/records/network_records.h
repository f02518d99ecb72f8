// The records of the network service: attached networks (as the local API shows them and as the
// network component stores them), the facts about local networks the controller validated, and
// the host's interfaces as discovery sees them. Plain values that the caller owns; JSON keys in
// field order, "left out when empty" keys omitted for empty values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace cv::runshared {

// Who attached a network.
using AttachedNetworkSource = std::string;
inline constexpr std::string_view kAttachedNetworkSourceUser = "user";
inline constexpr std::string_view kAttachedNetworkSourceStartup = "startup";

// A host interface this node serves as a network.
struct AttachedNetwork {
  std::string id;                          // "id": derived from the interface name
  std::string name;                        // "name", left out when empty
  std::string type;                        // "type", left out when empty: a network type word
  std::string if_name;                     // "ifName", left out when empty
  std::vector<std::string> net_addresses;  // "netAddresses", left out when empty: prefixes
  AttachedNetworkSource source;            // "source"

  friend bool operator==(const AttachedNetwork&, const AttachedNetwork&) = default;
};

// The body of the local API's attach request.
struct AttachNetworkParams {
  std::string if_name;  // "ifName"
  std::string type;     // "type", left out when empty
  std::string name;     // "name", left out when empty

  friend bool operator==(const AttachNetworkParams&, const AttachNetworkParams&) = default;
};

// A prefix last found on an attached interface.
struct NetworkResolved {
  std::string if_name;      // "ifName", left out when empty
  std::string net_address;  // "netAddress": a prefix
  std::string gw_mac;       // "gwMac", left out when empty

  friend bool operator==(const NetworkResolved&, const NetworkResolved&) = default;
};

// The stored form of an attached network in the network component's state.
struct NetworkConfig {
  std::string name;                                        // "name", left out when empty
  std::string type;                                        // "type", left out when empty
  std::string if_name;                                     // "ifName", left out when empty
  std::vector<std::string> net_addresses;                  // "netAddresses", left out when empty
  AttachedNetworkSource source;                            // "source"
  std::vector<std::shared_ptr<NetworkResolved>> resolved;  // "resolved", left out when empty
};

struct LocalNetworkDNSResolver {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port"
  std::string transport;                    // "transport": "udp-tcp"
  std::string source;                       // "source": where the host learnt it
  std::vector<std::string> search_domains;  // "searchDomains", left out when empty
  bool healthy = false;                     // "healthy"

  friend bool operator==(const LocalNetworkDNSResolver&, const LocalNetworkDNSResolver&) = default;
};

struct LocalNetworkDNSFacts {
  std::vector<LocalNetworkDNSResolver> resolvers;  // "resolvers"
  std::vector<std::string> search_domains;         // "searchDomains", left out when empty
  std::vector<std::string> match_domains;          // "matchDomains", left out when empty
  std::vector<std::string> reverse_zones;          // "reverseZones", left out when empty
  base::Time observed_at;                          // "observedAt"
  std::string confidence;  // "confidence": "resolv-conf", "interface-dhcp" or "unknown"

  friend bool operator==(const LocalNetworkDNSFacts&, const LocalNetworkDNSFacts&) = default;
};

// A local network the controller validated for this node.
struct LocalNetworkFacts {
  std::string network_id;  // "networkId"
  std::string address;     // "address"
  std::string if_name;     // "ifName", left out when empty
  std::string gw_mac;      // "gwMac", left out when empty
  // "dns", left out when absent. Shared with the producer, which never changes a published part:
  // callers must not change it either.
  std::shared_ptr<const LocalNetworkDNSFacts> dns;
};

// Traffic figures of an interface; only the rates are written to JSON.
struct NetworkMetrics {
  std::optional<base::Time> last_metrics_time;
  bool is_if_up = false;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bps = 0;  // "rxBps"
  std::uint64_t tx_bps = 0;  // "txBps"

  friend bool operator==(const NetworkMetrics&, const NetworkMetrics&) = default;
};

struct DiscoveredGateway {
  std::string address;        // "address"
  std::string hardware_addr;  // "hardwareAddr", left out when empty

  friend bool operator==(const DiscoveredGateway&, const DiscoveredGateway&) = default;
};

struct DiscoveredInterface {
  std::string name;                         // "name"
  std::int64_t index = 0;                   // "index"
  std::string hardware_addr;                // "hardwareAddr", left out when empty
  std::string kind;                         // "kind"
  bool is_up = false;                       // "isUp"
  bool is_running = false;                  // "isRunning"
  bool is_loopback = false;                 // "isLoopback"
  bool is_internal = false;                 // "isInternal"
  bool is_virtual = false;                  // "isVirtual"
  std::vector<std::string> addresses;       // "addresses", left out when empty
  std::vector<DiscoveredGateway> gateways;  // "gateways", left out when empty
  NetworkMetrics metrics;                   // "metrics"

  friend bool operator==(const DiscoveredInterface&, const DiscoveredInterface&) = default;
};

struct DiscoveredRouteDecision {
  std::string target;          // "target", left out when empty
  std::string interface_name;  // "interfaceName", left out when empty
  std::string source_address;  // "sourceAddress", left out when empty
  std::string gateway;         // "gateway", left out when empty
  bool is_os_default = false;  // "isOSDefault"

  friend bool operator==(const DiscoveredRouteDecision&, const DiscoveredRouteDecision&) = default;
};

struct DiscoveredNetworkFacts {
  // "interfaces": null while the host reports none.
  std::optional<std::vector<DiscoveredInterface>> interfaces;
  DiscoveredRouteDecision default_route;  // "defaultRoute"

  friend bool operator==(const DiscoveredNetworkFacts&, const DiscoveredNetworkFacts&) = default;
};

// In process only: everything the network service publishes, as copies the caller owns.
struct NetworkSnapshot {
  std::uint64_t generation = 0;
  DiscoveredNetworkFacts discovered;
  std::vector<AttachedNetwork> attached;
  std::vector<LocalNetworkFacts> local_facts;
};

void to_json(base::Json& j, const AttachedNetwork& v);
void from_json(const base::Json& j, AttachedNetwork& v);
void to_json(base::Json& j, const AttachNetworkParams& v);
void from_json(const base::Json& j, AttachNetworkParams& v);
void to_json(base::Json& j, const NetworkResolved& v);
void from_json(const base::Json& j, NetworkResolved& v);
void to_json(base::Json& j, const NetworkConfig& v);
void from_json(const base::Json& j, NetworkConfig& v);
void to_json(base::Json& j, const LocalNetworkDNSResolver& v);
void from_json(const base::Json& j, LocalNetworkDNSResolver& v);
void to_json(base::Json& j, const LocalNetworkDNSFacts& v);
void from_json(const base::Json& j, LocalNetworkDNSFacts& v);
void to_json(base::Json& j, const LocalNetworkFacts& v);
void from_json(const base::Json& j, LocalNetworkFacts& v);
void to_json(base::Json& j, const NetworkMetrics& v);
void from_json(const base::Json& j, NetworkMetrics& v);
void to_json(base::Json& j, const DiscoveredGateway& v);
void from_json(const base::Json& j, DiscoveredGateway& v);
void to_json(base::Json& j, const DiscoveredInterface& v);
void from_json(const base::Json& j, DiscoveredInterface& v);
void to_json(base::Json& j, const DiscoveredRouteDecision& v);
void from_json(const base::Json& j, DiscoveredRouteDecision& v);
void to_json(base::Json& j, const DiscoveredNetworkFacts& v);
void from_json(const base::Json& j, DiscoveredNetworkFacts& v);

}  // namespace cv::runshared
