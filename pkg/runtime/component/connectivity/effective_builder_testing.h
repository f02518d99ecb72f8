// Test access to the parts of an EffectiveBuilder that a build sets itself, for tests that set
// them up without running the passes before.
#pragma once

#include <vector>

#include "pkg/runtime/component/connectivity/effective_builder.h"

namespace cv::component::connectivity::testing {

struct EffectiveBuilderAccess {
  static PeerTable& Peers(EffectiveBuilder& b) { return b.peers_; }
  static std::vector<ResolvedPolicyRoute>& PolicyRoutes(EffectiveBuilder& b) {
    return b.policy_routes_;
  }
  static FallbackGroupWinners& GroupWinners(EffectiveBuilder& b) { return b.group_winners_; }
  static RouteSuppressions& Suppressions(EffectiveBuilder& b) { return b.suppressions_; }
};

}  // namespace cv::component::connectivity::testing
