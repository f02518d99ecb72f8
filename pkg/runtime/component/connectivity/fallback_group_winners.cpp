#include "pkg/runtime/component/connectivity/fallback_group_winners.h"

namespace cv::component::connectivity {

void FallbackGroupWinners::Reset(std::size_t groups) {
  latest_.assign(groups, std::nullopt);
  first_.clear();
}

void FallbackGroupWinners::SettleFirst(FallbackKeyNumber group) {
  if (const std::optional<const RouteIntentEntry*>& winner = latest_[group]) {
    first_[group] = *winner != nullptr ? (*winner)->route_id : ::cv::connectivity::RouteID{};
  }
}

const ::cv::connectivity::RouteID* FallbackGroupWinners::First(FallbackKeyNumber group) const {
  auto it = first_.find(group);
  return it == first_.end() ? nullptr : &it->second;
}

}  // namespace cv::component::connectivity
