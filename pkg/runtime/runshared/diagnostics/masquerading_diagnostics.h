// The masquerading component's pure steps: the rules it derives from the resolved policy, and
// its diagnostics record over the rules the manager accepted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/platform/platmasq/rule.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::runshared {

struct DerivedMasqueradingRules {
  std::vector<platmasq::Rule> rules;  // normalised; none when normalisation failed
  std::vector<std::string> warnings;  // lines to log as warnings, in order
  std::string error;                  // a line to log as an error, or empty
};

// While translation is enabled: one destination-side rule without source for every IPv4
// packet destination prefix (masked, each once) of the operational routes from another node to
// a network of this node; every other prefix (IPv6 or invalid) is skipped with a warning that
// names it masked. Then NormalizeRules.
DerivedMasqueradingRules DeriveMasqueradingRules(
    const connectivity::ResolvedPolicySnapshot& snapshot, bool translation_enabled);

// The record over the rules the manager accepted, in their order.
MasqueradingSnapshot BuildMasqueradingSnapshot(bool supported,
                                               const std::vector<platmasq::Rule>& applied,
                                               const std::string& last_apply_error,
                                               const std::optional<base::Time>& updated_at);

}  // namespace cv::runshared
