// The source NAT policy of one resolved policy snapshot: which traffic leaving this node from a
// private network behind it must carry the node's tunnel address as source (only IPv4 can), which
// traffic needs a translation the node cannot make, and when all outbound IPv4 must be refused.
// Pure functions; any thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platnat/rule.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::component::firewall {

struct SourceNATGuard {
  base::Prefix source;           // masked
  base::Prefix destination;      // masked
  base::Addr translated_source;  // unset for destination-side guards
  bool valid = false;            // false: matching traffic needs an impossible translation
  bool inbound = false;          // true for traffic into a network behind this node

  friend bool operator==(const SourceNATGuard&, const SourceNATGuard&) = default;
};

struct SourceNATPolicy {
  std::vector<platnat::Rule> rules;    // one per valid source-side guard, in order, unique
  std::vector<SourceNATGuard> guards;  // in the order found, unique
  bool drop_all_outbound_ipv4 = false;
  std::vector<base::Error> errors;  // in the order found
};

SourceNATPolicy BuildSourceNATPolicy(const connectivity::ResolvedPolicySnapshot& snapshot);

struct SourceNATRequirementResult {
  bool required = false;
  bool valid = true;

  friend bool operator==(const SourceNATRequirementResult&,
                         const SourceNATRequirementResult&) = default;
};

// The first guard of the direction whose prefixes hold the packet's source and destination.
SourceNATRequirementResult SourceNATRequirement(const std::vector<SourceNATGuard>& guards,
                                                bool inbound, const platpacket::Packet& packet);

// Whether the flow's recorded translation agrees with the guards.
bool FlowMatchesSourceNAT(const std::vector<SourceNATGuard>& guards,
                          const platct::FlowSnapshot& flow);

}  // namespace cv::component::firewall
