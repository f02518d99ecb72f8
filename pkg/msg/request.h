// Request: the desired-state document the controller sends in the "Request" notification. The
// uplink decodes it once and the runtime hands the same value to every started component; each
// reads only the sections it owns. An absent section means "nothing new for it": the component
// keeps its current state. JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pkg/connectivity/identity.h"
#include "pkg/cryptography/keys.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/request_security.h"

namespace cv::msg {

// Text vocabularies, plain JSON strings.
using ProgramType = std::string;
inline constexpr std::string_view kProgramAgent = "agent";  // the agent itself
inline constexpr std::string_view kProgramOS = "os";        // the operating system image
using WlanActivationMode = std::string;
inline constexpr std::string_view kWlanActivationAlways = "always";  // also what "" means
inline constexpr std::string_view kWlanActivationPolicy = "policy";
using L4Protocol = std::string;
using SpeedTestType = std::string;
// The service words of the layer-4 gateway client; no message record carries one.
using NetworkService = std::string;

struct OwnerRequest {
  std::string email;                      // "email"
  NullableList<std::string> public_keys;  // "publicKeys"

  friend bool operator==(const OwnerRequest&, const OwnerRequest&) = default;
};

struct TunnelInterfaceRequest {
  NullableList<std::string> stun_server_urls;  // "stunServerUrls"
  std::string address;                         // "address"
  std::string domain;                          // "domain", omitted when empty
  std::vector<std::string> search_domains;     // "searchDomains", omitted when empty

  friend bool operator==(const TunnelInterfaceRequest&, const TunnelInterfaceRequest&) = default;
};

struct RelayServer {
  std::string hostname;  // "hostname"
  std::string ipv4;      // "ipv4", omitted when empty
  std::string ipv6;      // "ipv6", omitted when empty

  friend bool operator==(const RelayServer&, const RelayServer&) = default;
};

// One WireGuard peer the controller grants.
struct TunnelPeer {
  std::string serial;                            // "serial" (required)
  std::string name;                              // "name", omitted when empty
  bool is_up = false;                            // "isUp", omitted when false
  cryptography::Key public_key;                  // "publicKey" (required)
  cryptography::Signature public_key_signature;  // "publicKeySignature" (required)
  std::string username;                          // "username", omitted when empty
  std::string enc_password;                      // "encPassword", omitted when empty
  NullableList<std::string> allowed_ips;         // "allowedIps" (required)
  std::vector<RelayServer> relay_servers;        // "relayServers", omitted when empty
  std::uint64_t persistent_keepalive = 0;        // "persistentKeepalive", seconds (required)

  // The required fields hold a value (allowed_ips: a list, possibly empty, not null); the error
  // names each one that does not.
  base::Error Validate() const;

  friend bool operator==(const TunnelPeer&, const TunnelPeer&) = default;
};

// A list of peers, as a JSON array. Reading leaves out a peer whose public key does not decode,
// with a warning naming its serial (logger "Uplink"): one bad key does not cost the document.
class TunnelPeers : public std::vector<TunnelPeer> {
 public:
  using std::vector<TunnelPeer>::vector;

  // A copy of the first peer whose serial equals serial exactly (case matters), or none.
  std::optional<TunnelPeer> Find(std::string_view serial) const;
};

struct RelayZone {
  std::string id;                     // "id"
  std::string name;                   // "name"
  NullableList<RelayServer> servers;  // "servers"

  friend bool operator==(const RelayZone&, const RelayZone&) = default;
};

struct RelayRegion {
  std::string id;                 // "id"
  std::string provider_id;        // "providerId"
  std::string name;               // "name"
  NullableList<RelayZone> zones;  // "zones"

  friend bool operator==(const RelayRegion&, const RelayRegion&) = default;
};

struct RelayTopology {
  NullableList<RelayRegion> regions;  // "regions"

  friend bool operator==(const RelayTopology&, const RelayTopology&) = default;
};

struct RelayRequest {
  RelayTopology topology;  // "topology"

  friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};

struct DNSResolver {
  std::string address;                      // "address"
  std::uint16_t port = 0;                   // "port", omitted when 0
  std::vector<std::string> transports;      // "transports", omitted when empty
  std::string source;                       // "source", omitted when empty
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty
  std::int64_t priority = 0;                // "priority", omitted when 0

  friend bool operator==(const DNSResolver&, const DNSResolver&) = default;
};

struct DNSFactNode {
  std::string serial;  // "serial"

  friend bool operator==(const DNSFactNode&, const DNSFactNode&) = default;
};

struct DNSFactNetwork {
  std::string id;  // "id"

  friend bool operator==(const DNSFactNetwork&, const DNSFactNetwork&) = default;
};

struct DNSFactRequested {
  DNSFactNode node;                         // "node"
  DNSFactNetwork network;                   // "network"
  NullableList<DNSResolver> resolvers;      // "resolvers"
  std::vector<std::string> match_domains;   // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;  // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;   // "reverseZones", omitted when empty

  friend bool operator==(const DNSFactRequested&, const DNSFactRequested&) = default;
};

struct DNSFactsRequested {
  std::string generation;                // "generation"
  NullableList<DNSFactRequested> facts;  // "facts"

  friend bool operator==(const DNSFactsRequested&, const DNSFactsRequested&) = default;
};

struct WlanRequest {
  std::string ssid;                    // "ssid"
  std::string country_code;            // "countryCode"
  std::string enc_wpa_psk;             // "encWpaPsk"
  WlanActivationMode activation_mode;  // "activationMode", omitted when empty

  friend bool operator==(const WlanRequest&, const WlanRequest&) = default;
};

struct Image {
  ProgramType program;  // "program"
  std::string image;    // "image"
  std::string version;  // "version"

  friend bool operator==(const Image&, const Image&) = default;
};

struct SoftwareRequest {
  std::string registry;        // "registry"
  std::string username;        // "username"
  std::string password;        // "password"
  NullableList<Image> images;  // "images"

  friend bool operator==(const SoftwareRequest&, const SoftwareRequest&) = default;
};

// Declared for the wire; no component reads it.
struct SpeedTestRequest {
  SpeedTestType type;              // "type"
  std::string server;              // "server"
  std::string run_until;           // "runUntil"
  std::uint64_t result_count = 0;  // "resultCount"

  friend bool operator==(const SpeedTestRequest&, const SpeedTestRequest&) = default;
};

struct DebugRequest {
  bool prevent_direct_link = false;  // "preventDirectLink"

  friend bool operator==(const DebugRequest&, const DebugRequest&) = default;
};

struct PortMappingRequest {
  std::string id;                  // "id"
  std::string node_name;           // "nodeName"
  std::string node_serial;         // "nodeSerial"
  std::string service_name;        // "serviceName"
  bool activate = false;           // "activate"
  L4Protocol protocol;             // "protocol"
  std::string private_ip;          // "privateIp"
  std::uint16_t private_port = 0;  // "privatePort"
  std::uint16_t public_port = 0;   // "publicPort"
  std::string signature;           // "signature"

  friend bool operator==(const PortMappingRequest&, const PortMappingRequest&) = default;
};

struct L4GatewayRequest {
  NullableList<PortMappingRequest> port_mappings;  // "portMappings"

  friend bool operator==(const L4GatewayRequest&, const L4GatewayRequest&) = default;
};

struct IngressRequest {
  std::string domain_name;  // "domainName"

  friend bool operator==(const IngressRequest&, const IngressRequest&) = default;
};

struct ActiveTarget {
  std::string src_node_id;           // "srcNodeId"
  std::string dst_node_id;           // "dstNodeId"
  connectivity::TargetID target_id;  // "targetId"

  friend bool operator==(const ActiveTarget&, const ActiveTarget&) = default;
};

struct ConnectivityRequested {
  NullableList<ActiveTarget> dst_targets;  // "dstTargets"

  friend bool operator==(const ConnectivityRequested&, const ConnectivityRequested&) = default;
};

// Every section is optional; the component that reads each is named on the right.
struct Request {
  std::optional<OwnerRequest> owner;                       // "owner": WLAN
  std::optional<TunnelInterfaceRequest> tunnel_interface;  // "tunnelInterface": WG, DNS,
                                                           // NodeCatalog, L4GW
  std::optional<TunnelPeers> tunnel_peers;                 // "tunnelPeers": WG
  std::optional<DNSFactsRequested> dns;                    // "dns": DNS
  std::optional<RelayRequest> relay;                       // "relay": WG
  std::optional<WlanRequest> wlan;                         // "wlan": WLAN
  std::optional<SoftwareRequest> software;                 // "software": Upgrade
  std::optional<SpeedTestRequest> speed_test;              // "speedTest": none
  std::optional<DebugRequest> debug;                       // "debug": Debug
  std::optional<L4GatewayRequest> l4_gateway;              // "l4Gateway": L4GW, WebProxy
  std::optional<SecurityRequest> security;                 // "security": Security
  std::optional<IngressRequest> ingress;                   // "ingress": WebProxy
  std::optional<ConnectivityRequested> connectivity;       // "connectivity": Connectivity

  friend bool operator==(const Request&, const Request&) = default;
};

void to_json(base::Json& j, const OwnerRequest& v);
void from_json(const base::Json& j, OwnerRequest& v);
void to_json(base::Json& j, const TunnelInterfaceRequest& v);
void from_json(const base::Json& j, TunnelInterfaceRequest& v);
void to_json(base::Json& j, const RelayServer& v);
void from_json(const base::Json& j, RelayServer& v);
void to_json(base::Json& j, const TunnelPeer& v);
void from_json(const base::Json& j, TunnelPeer& v);
void to_json(base::Json& j, const TunnelPeers& v);
void from_json(const base::Json& j, TunnelPeers& v);
void to_json(base::Json& j, const RelayZone& v);
void from_json(const base::Json& j, RelayZone& v);
void to_json(base::Json& j, const RelayRegion& v);
void from_json(const base::Json& j, RelayRegion& v);
void to_json(base::Json& j, const RelayTopology& v);
void from_json(const base::Json& j, RelayTopology& v);
void to_json(base::Json& j, const RelayRequest& v);
void from_json(const base::Json& j, RelayRequest& v);
void to_json(base::Json& j, const DNSResolver& v);
void from_json(const base::Json& j, DNSResolver& v);
void to_json(base::Json& j, const DNSFactNode& v);
void from_json(const base::Json& j, DNSFactNode& v);
void to_json(base::Json& j, const DNSFactNetwork& v);
void from_json(const base::Json& j, DNSFactNetwork& v);
void to_json(base::Json& j, const DNSFactRequested& v);
void from_json(const base::Json& j, DNSFactRequested& v);
void to_json(base::Json& j, const DNSFactsRequested& v);
void from_json(const base::Json& j, DNSFactsRequested& v);
void to_json(base::Json& j, const WlanRequest& v);
void from_json(const base::Json& j, WlanRequest& v);
void to_json(base::Json& j, const Image& v);
void from_json(const base::Json& j, Image& v);
void to_json(base::Json& j, const SoftwareRequest& v);
void from_json(const base::Json& j, SoftwareRequest& v);
void to_json(base::Json& j, const SpeedTestRequest& v);
void from_json(const base::Json& j, SpeedTestRequest& v);
void to_json(base::Json& j, const DebugRequest& v);
void from_json(const base::Json& j, DebugRequest& v);
void to_json(base::Json& j, const PortMappingRequest& v);
void from_json(const base::Json& j, PortMappingRequest& v);
void to_json(base::Json& j, const L4GatewayRequest& v);
void from_json(const base::Json& j, L4GatewayRequest& v);
void to_json(base::Json& j, const IngressRequest& v);
void from_json(const base::Json& j, IngressRequest& v);
void to_json(base::Json& j, const ActiveTarget& v);
void from_json(const base::Json& j, ActiveTarget& v);
void to_json(base::Json& j, const ConnectivityRequested& v);
void from_json(const base::Json& j, ConnectivityRequested& v);
void to_json(base::Json& j, const Request& v);
void from_json(const base::Json& j, Request& v);

}  // namespace cv::msg
