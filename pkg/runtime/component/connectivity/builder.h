// The effective-state build: the compiled policy joined with the user's selections, the
// controller's destination requests, the live peer facts and the fallback elections held since
// the previous build, giving the new persisted state, the resolved snapshot and the elections to
// hold until the next build. Pure: no I/O, no log, no failure; time comes from the input (the
// system's clock only for a zero reading), and the inputs are never written (an input moved in
// hands its peer list on to the snapshot). Runs on the connectivity component's loop, one build
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/connectivity/policy.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/conventions.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/fallback_selections_held.h"
#include "pkg/runtime/component/connectivity/state.h"

namespace cv::component::connectivity {

struct EffectiveStateInput {
  // The component's compiled policy with its indexes, shared rather than copied into the input;
  // the build works on a copy of its own. Null builds over an empty policy.
  std::shared_ptr<const IndexedPolicy> policy;
  std::uint64_t manifest_generation = 0;
  std::uint64_t intent_generation = 0;
  std::uint64_t peer_facts_generation = 0;  // of the peer observations the peers come from
  base::Addr local_address;                 // invalid when absent
  std::vector<ResolvedPeer> peers;          // the peer facts
  std::vector<Diagnostic> peer_diagnostics;
  PreferredSourcePeers preferred_source_peers;
  FallbackSelections fallback_selections;  // held since the previous build
  base::Time now;                          // the fallback clock's reading
};

struct EffectiveStateResult {
  State state;
  ::cv::connectivity::ResolvedPolicySnapshot snapshot;  // generation 0
  FallbackSelections fallback_selections;               // to hold until the next build
  base::Time next_fallback_reevaluation;                // zero when never
  std::vector<FallbackSelectionChange> fallback_selection_changes;
};

// The builder of one build: a copy of the policy for the trimmed local node id, its diagnostics
// normalised and followed by the peer diagnostics, the input's peers normalised in their own
// memory (the snapshot's list to be), the preferred peers copied, the held elections taken
// over, now from the input (the system's time for zero). storage as BuildEffectiveStateWithInput's.
EffectiveBuilder NewEffectiveBuilderWithInput(
    std::string_view local_node_id, EffectiveStateInput input,
    ::cv::connectivity::ResolvedPolicySnapshot storage = {});

// One whole build. requested: the controller's destination requests as persisted.
// storage: a snapshot whose routes and targets lend their memory to the new snapshot's, content
// dropped (the snapshot the service released; its peers are for ResolvePeerFacts).
EffectiveStateResult BuildEffectiveStateWithInput(
    std::string_view local_node_id, std::span<const TargetID> selected_target_ids,
    const msg::NullableList<msg::ActiveTarget>& requested, EffectiveStateInput input,
    ::cv::connectivity::ResolvedPolicySnapshot storage = {});

}  // namespace cv::component::connectivity
