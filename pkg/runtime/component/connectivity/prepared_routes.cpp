#include "pkg/runtime/component/connectivity/prepared_routes.h"

#include <utility>

namespace cv::component::connectivity {

void PreparedRoutes::Clear() {
  hop_peers_.clear();
  states_.clear();
}

void PreparedRoutes::SetHopPeers(std::vector<const ::cv::connectivity::ResolvedPeer*> hop_peers) {
  hop_peers_ = std::move(hop_peers);
  states_.clear();
  states_.reserve(hop_peers_.size());
}

void PreparedRoutes::Block(std::size_t route_index, bool blocked_by_any) {
  states_[route_index] = {.availability = RouteAvailabilityWord::kBlocked,
                          .active = false,
                          .blocked_by_any = blocked_by_any};
}

}  // namespace cv::component::connectivity
