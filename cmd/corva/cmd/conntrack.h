// `corva conntrack flows`, `corva firewall rules` and `corva nat rules`: the packet filter's
// shared flows, its rules with their counters, and the address translation rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/spans.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::corva {

Command ConntrackCommand();
Command FirewallCommand();
Command NATCommand();

base::Error PrintConntrackFlowsTo(const Writer& out, const std::vector<platfw::FlowSnapshot>& flows,
                                  const base::Time& now);
base::Error PrintFirewallRulesTo(const Writer& out, const std::vector<platfw::RuleSnapshot>& rules);
base::Error PrintNATRulesTo(const Writer& out, const runshared::NATRulesSnapshot& rules,
                            const runshared::MasqueradingSnapshot& masquerading);

Span ColorizeFlowTCPState(const platfw::FlowSnapshot& flow);
std::string FormatFlowTuple(const std::string& source, const std::string& destination,
                            std::uint16_t source_port, std::uint16_t dest_port,
                            std::uint16_t icmp_id);
std::string FormatFlowRule(const std::optional<int>& rule_index,
                           const std::optional<platfw::RuleSnapshot>& rule);
// Empty for the zero time; otherwise the time left (0 when past) in whole seconds.
std::string FormatExpires(const base::Time& expires_at, const base::Time& now);
std::array<std::string, 3> FormatTrafficBytes(const platfw::RuleSnapshot& rule);
std::string FormatFirewallService(const std::optional<platfw::ServiceSnapshot>& service);
std::string FormatPolicyRefs(const std::vector<platfw::PolicyRefSnapshot>& refs);

}  // namespace cv::corva
