#include "pkg/runtime/component/connectivity/route_suppressions.h"

#include <algorithm>
#include <utility>

namespace cv::component::connectivity {

void RouteSuppressions::Add(const RouteID& route_id, std::span<const RouteID> suppressors) {
  if (route_id.empty() || suppressors.empty()) return;
  std::vector<RouteID> list;
  if (auto it = suppressed_by_.find(route_id); it != suppressed_by_.end()) list = it->second;
  for (const RouteID& s : suppressors) {
    if (!s.empty() && s != route_id && std::find(list.begin(), list.end(), s) == list.end()) {
      list.push_back(s);
    }
  }
  std::sort(list.begin(), list.end());
  if (!list.empty()) suppressed_by_[route_id] = std::move(list);
}

void RouteSuppressions::SetCause(const RouteID& route_id, Cause cause) {
  causes_[route_id] = std::move(cause);
}

}  // namespace cv::component::connectivity
