// The firewall rule builder: turns one resolved policy snapshot into the rule list that the
// packet processor installs, and into the rows and errors of every route (or prefix pair) that
// cannot become a rule. Tunnel-port deny rules come first; every other rule allows. Pure: keeps
// nothing between calls and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platfw/diagnostics.h"
#include "pkg/platform/platfw/rule.h"

namespace cv::component::firewall {

struct ValidationError {
  std::optional<platfw::PolicyRef> policy;  // none when the route carries no policy reference
  std::string route_id;
  std::string reason;

  // "policy %d: %s: %s", "policy %d: %s", the reason alone, or "route %s: %s".
  std::string Error() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

struct BuildResult {
  std::vector<platfw::Rule> rules;                 // deny rules, then the sorted allow rules
  std::vector<platfw::RuleSnapshot> failed_rules;  // one row per error, in step with errors
  std::vector<ValidationError> errors;
};

// Reads the snapshot's local node id, local address and operational routes; a tunnel port of 0
// means none (no deny rules).
BuildResult BuildRulesFromSnapshot(std::uint16_t tunnel_port,
                                   const connectivity::ResolvedPolicySnapshot& snapshot);

// Exact duplicates dropped, the rest sorted by PolicyRef::Compare.
std::vector<platfw::PolicyRef> MergePolicyRefs(std::vector<platfw::PolicyRef> refs);

}  // namespace cv::component::firewall
