// PreparedRoutes: what a build sets in each route's record, kept beside the records from
// PrepareRoutes on, so that the passes after it read a few bytes per route rather than the
// records: by route position, the peer of the route's next-hop node, its availability, whether
// it is active and whether any route blocks it. Empty until the routes are prepared.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/policy_index.h"

namespace cv::component::connectivity {

class PreparedRoutes {
 public:
  struct State {
    RouteAvailabilityWord availability = RouteAvailabilityWord::kOther;
    bool active = false;
    bool blocked_by_any = false;  // its blocked_by is not empty
  };

  // Nothing prepared.
  void Clear();
  // Every route's hop peer (null: none), by position; the states follow, route by route.
  void SetHopPeers(std::vector<const ::cv::connectivity::ResolvedPeer*> hop_peers);
  // The state of the next route, which is not active yet.
  void AddState(RouteAvailabilityWord availability, bool blocked_by_any) {
    states_.push_back(
        {.availability = availability, .active = false, .blocked_by_any = blocked_by_any});
  }

  // Of the route at this position, once set: its hop peer, and its state (else null).
  std::optional<const ::cv::connectivity::ResolvedPeer*> HopPeer(std::size_t route_index) const {
    if (route_index >= hop_peers_.size()) return std::nullopt;
    return hop_peers_[route_index];
  }
  const State* StateOf(std::size_t route_index) const {
    return route_index < states_.size() ? &states_[route_index] : nullptr;
  }

  // The route at this position is blocked, and so not active.
  void Block(std::size_t route_index, bool blocked_by_any);
  void Activate(std::size_t route_index) { states_[route_index].active = true; }

 private:
  std::vector<const ::cv::connectivity::ResolvedPeer*> hop_peers_;
  std::vector<State> states_;
};

}  // namespace cv::component::connectivity
