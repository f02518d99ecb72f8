// The firewall engine's diagnostics records: its installed rules with their traffic and its
// tracked flows with the rule that admitted each. The firewall component hands them to the local
// API and the command-line client, which show them unchanged; to_json writes their JSON form
// (keys marked "omitted when empty" are left out for 0, "" and none) and from_json reads it back.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace cv::platfw {

struct FlowTrafficSnapshot {
  std::uint64_t forward_packets = 0;
  std::uint64_t forward_bytes = 0;
  std::uint64_t reverse_packets = 0;
  std::uint64_t reverse_bytes = 0;
  std::uint64_t total_packets = 0;  // forward + reverse
  std::uint64_t total_bytes = 0;

  friend bool operator==(const FlowTrafficSnapshot&, const FlowTrafficSnapshot&) = default;
};

struct ServiceSnapshot {
  std::string protocol;        // the protocol's text form
  std::uint16_t port = 0;      // destination port; omitted when 0
  std::uint16_t src_port = 0;  // omitted when 0

  friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
};

struct PolicyRefSnapshot {
  int index = 0;
  std::string summary;  // omitted when empty

  friend bool operator==(const PolicyRefSnapshot&, const PolicyRefSnapshot&) = default;
};

struct RuleSnapshot {
  std::string kind;  // "deny" or "allow"
  std::string family;
  std::string source;  // unmasked, as given
  std::string destination;
  std::optional<ServiceSnapshot> service{};
  std::vector<PolicyRefSnapshot> policy_refs{};  // omitted when empty
  FlowTrafficSnapshot traffic;
  // Left empty by the engine; the firewall component fills it for rules it failed to build.
  std::string error{};

  friend bool operator==(const RuleSnapshot&, const RuleSnapshot&) = default;
};

// A flow's tuple after source NAT.
struct FlowTupleSnapshot {
  std::string family;
  std::string protocol;
  std::string source;
  std::string destination;
  std::uint16_t source_port = 0;  // omitted when 0, like dest_port and icmp_id
  std::uint16_t dest_port = 0;
  std::uint16_t icmp_id = 0;

  friend bool operator==(const FlowTupleSnapshot&, const FlowTupleSnapshot&) = default;
};

struct FlowSnapshot {
  std::string kind;  // "udp", "icmp-echo", "numeric", "tcp" or "unknown"
  std::string family;
  std::string protocol;
  std::string source;
  std::string destination;
  std::uint16_t source_port = 0;  // omitted when 0, like dest_port and icmp_id
  std::uint16_t dest_port = 0;
  std::uint16_t icmp_id = 0;
  std::optional<FlowTupleSnapshot> wire{};  // only when source NAT translated the flow
  std::string tcp_state;                    // omitted when empty
  base::Time expires_at;
  // Position of the admitting rule in the list given to the engine, and that rule with its own
  // traffic; both none when the engine has no rule for the flow.
  std::optional<int> rule_index{};
  std::optional<RuleSnapshot> rule{};
  FlowTrafficSnapshot traffic;  // the flow's own

  friend bool operator==(const FlowSnapshot&, const FlowSnapshot&) = default;
};

void to_json(nlohmann::ordered_json& j, const FlowTrafficSnapshot& v);
void from_json(const nlohmann::ordered_json& j, FlowTrafficSnapshot& v);
void to_json(nlohmann::ordered_json& j, const ServiceSnapshot& v);
void from_json(const nlohmann::ordered_json& j, ServiceSnapshot& v);
void to_json(nlohmann::ordered_json& j, const PolicyRefSnapshot& v);
void from_json(const nlohmann::ordered_json& j, PolicyRefSnapshot& v);
void to_json(nlohmann::ordered_json& j, const RuleSnapshot& v);
void from_json(const nlohmann::ordered_json& j, RuleSnapshot& v);
void to_json(nlohmann::ordered_json& j, const FlowTupleSnapshot& v);
void from_json(const nlohmann::ordered_json& j, FlowTupleSnapshot& v);
void to_json(nlohmann::ordered_json& j, const FlowSnapshot& v);
void from_json(const nlohmann::ordered_json& j, FlowSnapshot& v);

}  // namespace cv::platfw
