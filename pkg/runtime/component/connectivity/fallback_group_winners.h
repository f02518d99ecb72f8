// FallbackGroupWinners: the winning intent of each fallback group (routes that differ only in
// the node they lead to), by the group's number: of its latest election, and as the first
// election settled it, which decides whose local selection counts for the rest of the build.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/component/connectivity/route_intent.h"

namespace cv::component::connectivity {

class FallbackGroupWinners {
 public:
  // groups groups, none elected.
  void Reset(std::size_t groups);

  // The group's latest election chose winner; null: none of the group.
  void SetLatest(FallbackKeyNumber group, const RouteIntentEntry* winner) {
    latest_[group] = winner;
  }
  // The winner of the group's latest election (null: none of the group); none before one.
  const std::optional<const RouteIntentEntry*>& Latest(FallbackKeyNumber group) const {
    return latest_[group];
  }

  // The group's latest election is its first: its winner's id holds for the group (empty when
  // none of the group won). Nothing when the group had no election.
  void SettleFirst(FallbackKeyNumber group);
  // The route id the first election settled for the group, or null before it.
  const ::cv::connectivity::RouteID* First(FallbackKeyNumber group) const;

 private:
  std::vector<std::optional<const RouteIntentEntry*>> latest_;
  std::unordered_map<FallbackKeyNumber, ::cv::connectivity::RouteID> first_;
};

}  // namespace cv::component::connectivity
