// RouteConflicts: which of the wanted routes may not be active together: permanent routes over
// an identical destination prefix, and selected routes of different targets over overlapping
// ones, of the routes from this node through different peers that are no alternatives of one
// another. A later selected route displaces an earlier one it conflicts with; permanent routes
// block each other.
#pragma once

#include <cstddef>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/policy_positions.h"
#include "pkg/runtime/component/connectivity/route_intent_table.h"

namespace cv::component::connectivity {

class RouteConflicts {
 public:
  // Of the adopted policy seen from the local node; routes: its routes, for their targets. Both
  // outlive this.
  RouteConflicts(const PolicyPositions& positions,
                 std::span<const ::cv::connectivity::ResolvedPolicyRoute> routes);

  // Route id -> the ascending, distinct ids of the routes that block it, for the selected
  // intents in any order.
  std::unordered_map<RouteID, std::vector<RouteID>> Resolve(
      std::span<const PositionedIntent> selected) const;

 private:
  // Of the routes at these positions: two routes from here through different peers that are no
  // alternatives of one another; and whether they conflict as permanent resp. selectable routes.
  bool EligiblePair(std::size_t a, std::size_t b) const;
  bool Conflict(std::size_t a, std::size_t b) const;
  bool SelectableConflict(std::size_t a, std::size_t b) const;
  // Whether the intent is of the permanent kind.
  bool IsPermanent(const RouteIntentEntry& intent) const;

  const PolicyPositions& positions_;
  std::span<const ::cv::connectivity::ResolvedPolicyRoute> routes_;
};

}  // namespace cv::component::connectivity
