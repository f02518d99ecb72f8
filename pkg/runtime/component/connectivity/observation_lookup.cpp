#include "pkg/runtime/component/connectivity/observation_lookup.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/strings.h"

namespace cv::component::connectivity {

ObservationLookup::ObservationLookup(std::span<const runshared::PeerObservation> observations,
                                     std::string_view skipped_id) {
  ids_.reserve(observations.size());
  std::optional<std::string_view> previous;
  for (const runshared::PeerObservation& observation : observations) {
    std::string_view id = base::TrimSpace(observation.node_id);
    if (id == skipped_id) id = {};
    if (!id.empty()) {
      if (previous && !(*previous < id)) ascending_ = false;
      previous = id;
    }
    ids_.push_back(id);
  }
  walking_ = ascending_;
}

std::optional<std::size_t> ObservationLookup::Find(std::string_view id) {
  if (id.empty()) return std::nullopt;
  if (walking_ && last_asked_ && !(*last_asked_ < id)) walking_ = false;
  if (!walking_) {
    return Index().Find(id, [&](std::size_t position) { return ids_[position]; });
  }
  last_asked_ = id;
  // Every id before the cursor is less than the ids asked for so far.
  while (cursor_ < ids_.size() && (ids_[cursor_].empty() || ids_[cursor_] < id)) ++cursor_;
  if (cursor_ < ids_.size() && ids_[cursor_] == id) return cursor_;
  return std::nullopt;
}

const IDIndex& ObservationLookup::Index() {
  if (!index_) {
    index_.emplace();
    index_->Reset(ids_.size());
    const auto id_at = [&](std::size_t position) { return ids_[position]; };
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (!ids_[i].empty()) index_->Put(ids_[i], i, id_at);
    }
  }
  return *index_;
}

}  // namespace cv::component::connectivity
