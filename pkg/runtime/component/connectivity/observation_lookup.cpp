#include "pkg/runtime/component/connectivity/observation_lookup.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/strings.h"

namespace cv::component::connectivity {

ObservationLookup::ObservationLookup(std::span<const runshared::PeerObservation> observations,
                                     std::string_view skipped_id)
    : observations_(observations), skipped_id_(skipped_id) {
  ids_.reserve(observations.size());
}

void ObservationLookup::ReadIDsTo(std::size_t end) {
  while (ids_.size() < end) {
    std::string_view id = base::TrimSpace(observations_[ids_.size()].node_id);
    if (id == skipped_id_) id = {};
    if (!id.empty()) {
      if (last_read_ && !(*last_read_ < id)) ascending_ = false;
      last_read_ = id;
    }
    ids_.push_back(id);
  }
}

std::optional<std::size_t> ObservationLookup::Find(std::string_view id) {
  if (id.empty()) return std::nullopt;
  if (walking_ && last_asked_ && !(*last_asked_ < id)) walking_ = false;
  if (walking_) {
    last_asked_ = id;
    // Every id before the cursor is less than the ids asked for so far.
    while (cursor_ < observations_.size()) {
      ReadIDsTo(cursor_ + 1);
      if (!ids_[cursor_].empty() && !(ids_[cursor_] < id)) break;
      ++cursor_;
    }
    walking_ = ascending_;
    if (walking_) {
      walk_answered_ = true;
      if (cursor_ < ids_.size() && ids_[cursor_] == id) return cursor_;
      return std::nullopt;
    }
  }
  return Index().Find(id, [&](std::size_t position) { return ids_[position]; });
}

bool ObservationLookup::Confirmed() {
  ReadIDsTo(observations_.size());
  if (ascending_ || !walk_answered_) return true;
  walking_ = false;
  walk_answered_ = false;
  return false;
}

const IDIndex& ObservationLookup::Index() {
  if (!index_) {
    ReadIDsTo(observations_.size());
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
