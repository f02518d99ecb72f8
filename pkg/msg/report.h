// Report: what the node has configured, sent to the controller after changes in the "Report"
// notification. The runtime creates an empty document and every started component fills its own
// sections under the document's lock; a component that shares a section creates it when it is
// missing and writes only its own fields. The uplink sends a Report only when it differs from
// the last one sent (operator==: every field counts, and an absent list differs from an empty
// one). JSON conventions: pkg/msg/conventions.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pkg/cryptography/keys.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/request.h"
#include "pkg/msg/request_security.h"
#include "pkg/msg/status.h"

namespace cv::msg {

struct OsReport {
  std::string name;  // "name", omitted when empty
  std::string arch;  // "arch", omitted when empty

  friend bool operator==(const OsReport&, const OsReport&) = default;
};

// Shared by WG (STUN URLs, address, keys and signatures), NodeCatalog (domain) and DNS (search
// domains).
struct TunnelInterfaceReport {
  std::vector<std::string> stun_server_urls;                 // "stunServerUrls", omitted when empty
  std::string address;                                       // "address"
  std::optional<cryptography::Signature> address_signature;  // "addressSignature"
  std::string domain;                                        // "domain", omitted when empty
  std::vector<std::string> search_domains;                   // "searchDomains", omitted when empty
  cryptography::Key public_key;                              // "publicKey"
  std::optional<cryptography::Signature> public_key_signature;  // "publicKeySignature"
  std::string username;                                         // "username", omitted when empty
  std::string enc_password;                                     // "encPassword", omitted when empty

  friend bool operator==(const TunnelInterfaceReport&, const TunnelInterfaceReport&) = default;
};

struct RelayReport {
  NullableList<RelayServer> selected_servers;  // "selectedServers"

  friend bool operator==(const RelayReport&, const RelayReport&) = default;
};

// The WLAN pass phrase encrypted for one owner key.
struct OwnerEncWPAPSK {
  std::string public_key;   // "publicKey"
  std::string enc_wpa_psk;  // "encWpaPsk"

  friend bool operator==(const OwnerEncWPAPSK&, const OwnerEncWPAPSK&) = default;
};

// The fields of WlanRequest, then the pass phrase for each owner.
struct WlanReport : WlanRequest {
  NullableList<OwnerEncWPAPSK> owner_enc_wpa_psk;  // "ownerEncWpaPsk"

  friend bool operator==(const WlanReport&, const WlanReport&) = default;
};

// The fields of PortMappingRequest, then the gateway's answer.
struct PortMappingReport : PortMappingRequest {
  std::string status;                              // "status"
  std::optional<std::string> public_service_name;  // "publicServiceName"
  std::optional<std::string> public_hostname;      // "publicHostname"
  std::optional<std::string> public_ip;            // "publicIp"
  std::optional<std::string> error;                // "error"

  friend bool operator==(const PortMappingReport&, const PortMappingReport&) = default;
};

struct L4GatewayReport {
  NullableList<PortMappingReport> port_mappings;  // "portMappings"

  friend bool operator==(const L4GatewayReport&, const L4GatewayReport&) = default;
};

struct ManifestReport {
  std::string id;                          // "id"
  std::optional<std::vector<Seal>> seals;  // "seals"

  friend bool operator==(const ManifestReport&, const ManifestReport&) = default;
};

struct SecurityReport {
  std::optional<SecuritySettings> settings;  // "settings"
  std::optional<ManifestReport> manifest;    // "manifest"

  friend bool operator==(const SecurityReport&, const SecurityReport&) = default;
};

struct IngressReport {
  std::string domain_name;  // "domainName"

  friend bool operator==(const IngressReport&, const IngressReport&) = default;
};

// A resolver of an attached network: the same fields and keys as DNSResolver.
using AttachedNetworkDNSResolver = DNSResolver;

struct AttachedNetworkDNSFacts {
  NullableList<AttachedNetworkDNSResolver> resolvers;  // "resolvers"
  std::vector<std::string> match_domains;              // "matchDomains", omitted when empty
  std::vector<std::string> search_domains;             // "searchDomains", omitted when empty
  std::vector<std::string> reverse_zones;              // "reverseZones", omitted when empty

  friend bool operator==(const AttachedNetworkDNSFacts&, const AttachedNetworkDNSFacts&) = default;
};

struct AttachedNetworkReported {
  std::string address;                         // "address", omitted when empty
  std::string if_name;                         // "ifName" (required)
  std::string gw_mac;                          // "gwMac", omitted when empty
  std::string name;                            // "name", omitted when empty
  std::string type;                            // "type", omitted when empty
  std::optional<AttachedNetworkDNSFacts> dns;  // "dns"

  // if_name is not empty.
  base::Error Validate() const;

  friend bool operator==(const AttachedNetworkReported&, const AttachedNetworkReported&) = default;
};

struct ConnectivityReported {
  NullableList<ActiveTarget> src_targets;  // "srcTargets"
  NullableList<ActiveTarget> dst_targets;  // "dstTargets"

  friend bool operator==(const ConnectivityReported&, const ConnectivityReported&) = default;
};

struct SpeedTestResult {
  base::Time date;             // "date"
  SpeedTestType type;          // "type"
  std::string server;          // "server"
  std::uint64_t duration = 0;  // "duration"
  Throughput throughput;       // "throughput"

  friend bool operator==(const SpeedTestResult&, const SpeedTestResult&) = default;
};

// Declared for the wire; no component fills it.
struct SpeedTestReport {
  SpeedTestType type;                     // "type"
  std::string server;                     // "server"
  std::string run_until;                  // "runUntil"
  std::uint64_t result_count = 0;         // "resultCount"
  NullableList<SpeedTestResult> results;  // "results"

  friend bool operator==(const SpeedTestReport&, const SpeedTestReport&) = default;
};

// Every section is optional; the components that fill each are named on the right.
struct Report {
  std::optional<OsReport> os;                                             // "os": OS
  std::optional<OwnerRequest> owner;                                      // "owner": WLAN
  std::optional<TunnelInterfaceReport> tunnel_interface;                  // "tunnelInterface": WG,
                                                                          // NodeCatalog, DNS
  std::optional<TunnelPeers> tunnel_peers;                                // "tunnelPeers": WG
  std::optional<RelayReport> relay;                                       // "relay": WG
  std::optional<WlanReport> wlan;                                         // "wlan": WLAN
  std::optional<SoftwareRequest> software;                                // "software": OS, Upgrade
  std::optional<SpeedTestReport> speed_test;                              // "speedTest": none
  std::optional<DebugRequest> debug;                                      // "debug": Debug
  std::optional<L4GatewayReport> l4_gateway;                              // "l4Gateway": L4GW
  std::optional<SecurityReport> security;                                 // "security": Security
  std::optional<IngressReport> ingress;                                   // "ingress": WebProxy
  std::optional<std::vector<AttachedNetworkReported>> attached_networks;  // "attachedNetworks":
                                                                          // Network
  std::optional<ConnectivityReported> connectivity;  // "connectivity": Connectivity

  friend bool operator==(const Report&, const Report&) = default;
};

void to_json(base::Json& j, const OsReport& v);
void from_json(const base::Json& j, OsReport& v);
void to_json(base::Json& j, const TunnelInterfaceReport& v);
void from_json(const base::Json& j, TunnelInterfaceReport& v);
void to_json(base::Json& j, const RelayReport& v);
void from_json(const base::Json& j, RelayReport& v);
void to_json(base::Json& j, const OwnerEncWPAPSK& v);
void from_json(const base::Json& j, OwnerEncWPAPSK& v);
void to_json(base::Json& j, const WlanReport& v);
void from_json(const base::Json& j, WlanReport& v);
void to_json(base::Json& j, const PortMappingReport& v);
void from_json(const base::Json& j, PortMappingReport& v);
void to_json(base::Json& j, const L4GatewayReport& v);
void from_json(const base::Json& j, L4GatewayReport& v);
void to_json(base::Json& j, const ManifestReport& v);
void from_json(const base::Json& j, ManifestReport& v);
void to_json(base::Json& j, const SecurityReport& v);
void from_json(const base::Json& j, SecurityReport& v);
void to_json(base::Json& j, const IngressReport& v);
void from_json(const base::Json& j, IngressReport& v);
void to_json(base::Json& j, const AttachedNetworkDNSFacts& v);
void from_json(const base::Json& j, AttachedNetworkDNSFacts& v);
void to_json(base::Json& j, const AttachedNetworkReported& v);
void from_json(const base::Json& j, AttachedNetworkReported& v);
void to_json(base::Json& j, const ConnectivityReported& v);
void from_json(const base::Json& j, ConnectivityReported& v);
void to_json(base::Json& j, const SpeedTestResult& v);
void from_json(const base::Json& j, SpeedTestResult& v);
void to_json(base::Json& j, const SpeedTestReport& v);
void from_json(const base::Json& j, SpeedTestReport& v);
void to_json(base::Json& j, const Report& v);
void from_json(const base::Json& j, Report& v);

}  // namespace cv::msg
