// The user's target selections: the two commands that carry a whole selection, or the selection
// among the targets one node offers (its target group), from the callers' threads to the
// connectivity component's loop, and the checks and merges the loop applies to them against the
// compiled policy. A node through which targets are newly chosen becomes their preferred source
// peer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/connectivity/policy.h"
#include "pkg/runtime/component/connectivity/state.h"

namespace cv::component::connectivity {

using ::cv::connectivity::CompiledPolicy;

inline constexpr std::size_t kSelectionCommandCapacity = 32;

// The loop's answer to one command.
struct SelectionReply {
  base::Error error;
};

// A command and its reply queue of one, made by the caller.
struct SelectedTargetIDUpdate {
  std::vector<TargetID> target_ids;
  base::ChanPtr<SelectionReply> result;
};
struct SelectedTargetGroupUpdate {
  std::string serial;
  std::vector<TargetID> target_ids;
  base::ChanPtr<SelectionReply> result;
};

// The callers' side: puts the command on the loop's queue (waiting while it is full) and waits
// for the answer. Once stopped is done: "connectivity component is stopped" before the command
// was taken, "connectivity component stopped before applying selected target update" after.
base::Error EnqueueSelectedTargetIDs(const base::ChanPtr<SelectedTargetIDUpdate>& queue,
                                     const base::Context& stopped, std::vector<TargetID> ids);
// The same for one node (serial trimmed); ErrConnectivityCommandUnavailable once stopped.
base::Error EnqueueSelectedTargetIDsForNode(const base::ChanPtr<SelectedTargetGroupUpdate>& queue,
                                            const base::Context& stopped, std::string_view serial,
                                            std::vector<TargetID> ids);

// Each id must pass the id check and be a selectable target of the local node; the first that
// fails gives an error wrapping ErrInvalidConnectivityTargetSelection. No policy: every id fails.
base::Error ValidateSelectableTargetIDs(std::span<const TargetID> ids,
                                        const CompiledPolicy* policy);

// The selection after choosing requested among the node's target group: the group's selectable
// ids that stay chosen keep their positions, those no longer requested go, the newly requested
// ones follow at the end; the ids of other nodes stay. Fails, changing nothing, for a blank
// serial, a node without targets (ErrConnectivityTargetGroupNotFound) or a requested id that is
// invalid, not the node's or not selectable.
base::Result<std::vector<TargetID>> MergeSelectedTargetIDsForNode(
    std::span<const TargetID> current, std::string_view serial, std::span<const TargetID> requested,
    const CompiledPolicy* policy);

// Makes the node the preferred source peer of every requested id not yet selected, and drops it
// for the targets it no longer carries; whether peers changed.
bool SetPreferredSourcePeersForNode(PreferredSourcePeers& peers, std::string_view serial,
                                    std::span<const TargetID> current,
                                    std::span<const TargetID> requested);

}  // namespace cv::component::connectivity
