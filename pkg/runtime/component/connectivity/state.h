// State: what the connectivity component persists in "connectivity.json" (the user's selected
// targets, the preferred source peer of each, the controller's destination requests as last
// received and what the node reports back), and the normalisations that make every list of
// target ids and of active targets trimmed, de-duplicated and ordered the same way wherever it
// is stored, compared or reported. Plain values and pure functions.
#pragma once

#include <map>
#include <span>
#include <string>

#include "base/json_fwd.h"
#include "pkg/connectivity/identity.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"

namespace cv::component::connectivity {

using ::cv::connectivity::TargetID;

// A selected target's preferred source peer (node id). An empty map stands for none.
using PreferredSourcePeers = std::map<TargetID, std::string>;

struct State {
  msg::NullableList<TargetID> selected_target_ids;    // "selectedTargetIds"
  PreferredSourcePeers preferred_source_peers;        // "preferredSourcePeers", omitted when empty
  msg::ConnectivityRequested requested_connectivity;  // "requestedConnectivity"
  msg::ConnectivityReported reported_connectivity;    // "reportedConnectivity"

  // The selection through NormalizeSelectedTargetIDs, the peers through
  // NormalizePreferredSourcePeers with that selection, the requests through
  // NormalizeActiveTargets and the report through NormalizeReportedConnectivity.
  State Normalize() const;

  // Deep equality: an absent list and an empty one differ.
  friend bool operator==(const State&, const State&) = default;
};

void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);

// Every id trimmed and kept once, at the position of its last occurrence; none for no ids.
msg::NullableList<TargetID> NormalizeSelectedTargetIDs(std::span<const TargetID> ids);

// The same list with every field of every entry trimmed; absent stays absent, empty empty.
msg::NullableList<msg::ActiveTarget> NormalizeActiveTargets(
    const msg::NullableList<msg::ActiveTarget>& targets);

// Both lists through NormalizeActiveTargets, an absent one made empty.
msg::ConnectivityReported NormalizeReportedConnectivity(const msg::ConnectivityReported& reported);

// Sorted byte-wise with repeats removed; none for no texts.
msg::NullableList<std::string> SortCompactStrings(std::span<const std::string> texts);

// The entries whose target is in the (normalised) selection, with a non-empty target id and a
// non-blank peer id, the peer id trimmed.
PreferredSourcePeers NormalizePreferredSourcePeers(const PreferredSourcePeers& peers,
                                                   std::span<const TargetID> selection);

// The entries with a non-empty target id and a non-blank peer id, the peer id trimmed.
PreferredSourcePeers ClonePreferredSourcePeers(const PreferredSourcePeers& peers);

}  // namespace cv::component::connectivity
