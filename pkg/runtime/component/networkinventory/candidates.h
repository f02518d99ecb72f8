// Scan candidates: the connectivity targets this node may scan (the LANs behind this node that
// the routes reach, and the node itself), with the subnets to walk, the TCP ports to probe, the
// resolvers for reverse lookups and, when a target cannot be scanned, why. Pure functions of the
// policy snapshot, the network snapshot and the configuration.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platdiscovery/scanner.h"
#include "pkg/runtime/runshared/records/network_records.h"
#include "pkg/system/system_cfg.h"

namespace cv::component::networkinventory {

// One directly attached IPv4 subnet to scan.
struct ScanAttachment {
  std::string interface_name;
  std::int64_t interface_index = 0;
  base::Addr source_address;
  base::Prefix prefix;                              // masked
  std::optional<std::vector<base::Addr>> excluded;  // absent when empty; ascending, unique

  friend bool operator==(const ScanAttachment&, const ScanAttachment&) = default;
};

struct ScanCandidate {
  std::string target_id;
  connectivity::SubjectRef destination;
  std::string destination_name;
  std::optional<std::vector<ScanAttachment>> attachments;      // absent when none
  std::optional<std::vector<ScanAttachment>> all_attachments;  // absent for "node"
  std::vector<connectivity::ResolvedPolicyRoute> routes;
  std::vector<std::uint16_t> ports;
  bool partial = false;
  bool disabled_attachments = false;
  bool disabled = false;
  std::optional<std::vector<std::string>> unsupported_protocols;  // absent or {"udp"}
  bool ipv6_partial = false;
  std::string unsupported;
  std::map<std::string, std::vector<platdiscovery::Resolver>> resolvers;
  base::Addr node_address;

  // The scanned attachments, empty when absent.
  const std::vector<ScanAttachment>& Attachments() const;
};

// The attachment key "eth0|192.168.1.0/24".
std::string AttachmentKey(const ScanAttachment& attachment);

// What candidate selection reads besides the two snapshots.
struct CandidateInputs {
  const system::SystemCfg& cfg;
  // Whether the platform can discover hosts; none when there is no scanner.
  std::optional<bool> scanner_supported;
};

// The candidates, sorted by target id.
std::vector<ScanCandidate> Candidates(const connectivity::ResolvedPolicySnapshot& policy,
                                      const runshared::NetworkSnapshot& network,
                                      const CandidateInputs& inputs);

bool ScanEnabledForInterface(const system::SystemCfg& cfg, std::string_view if_name);
bool InventoryScanningConfigured(const system::SystemCfg& cfg);

// The ports to probe and whether a route admits more than TCP ports it names.
std::pair<std::vector<std::uint16_t>, bool> DerivePorts(
    const std::vector<connectivity::ResolvedPolicyRoute>& routes,
    const std::vector<std::uint16_t>& configured_ports);

bool InternalOrTunnelInterface(const runshared::DiscoveredInterface& iface);
bool PrefixesOverlap(const base::Prefix& a, const base::Prefix& b);
std::optional<base::Prefix> PrefixIntersection(const base::Prefix& a, const base::Prefix& b);

}  // namespace cv::component::networkinventory
