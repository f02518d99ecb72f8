#include "pkg/runtime/component/connectivity/route_intent_table.h"

#include <utility>

namespace cv::component::connectivity {

void RouteIntentTable::Reset(std::size_t routes) {
  strongest_.assign(routes, nullptr);
  added_.clear();
  flags_.assign(routes, {});
}

bool RouteIntentTable::Merge(std::size_t route_index, const RouteIntentEntry& entry,
                             ::cv::connectivity::RouteIntent flags) {
  flags_[route_index] = flags_[route_index].Merge(flags);
  const RouteIntentEntry* held = strongest_[route_index];
  return held == nullptr || CompareRouteIntentPriority(entry, *held) > 0;
}

void RouteIntentTable::AddLasting(std::size_t route_index, const RouteIntentEntry& lasting,
                                  ::cv::connectivity::RouteIntent flags) {
  if (Merge(route_index, lasting, flags)) strongest_[route_index] = &lasting;
}

void RouteIntentTable::Add(std::size_t route_index, RouteIntentEntry entry) {
  if (Merge(route_index, entry, entry.Flags())) {
    strongest_[route_index] = &added_.emplace_back(std::move(entry));
  }
}

}  // namespace cv::component::connectivity
