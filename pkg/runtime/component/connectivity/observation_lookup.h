// The latest observation of each peer id in a peer observation list, for ResolvePeerFacts. The
// store lists its observations ascending by id, and manifests often list their nodes so: while
// both ascend, a cursor walks the list, reading each observation's id once it gets there;
// otherwise an index by id answers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/runtime/component/connectivity/id_index.h"
#include "pkg/runtime/runshared/services/peer_observations.h"

namespace cv::component::connectivity {

class ObservationLookup {
 public:
  // Ids are trimmed; blank ones and skipped_id name no observation. Of one id the later
  // observation counts.
  ObservationLookup(std::span<const runshared::PeerObservation> observations,
                    std::string_view skipped_id);

  // The position of id's observation, or none. The walk answers before the ids past the cursor
  // are read: its answers stand once Confirmed says so.
  std::optional<std::size_t> Find(std::string_view id);
  // Whether every answer Find gave stands. False when the walk answered and the ids turn out not
  // to ascend: from then on the index answers, so asking again gives the answers that stand.
  bool Confirmed();
  // fn(position, id) once for every id's observation, in no particular order.
  template <class Fn>
  void ForEach(Fn fn) {
    ReadIDsTo(observations_.size());
    if (ascending_) {
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (!ids_[i].empty()) fn(i, ids_[i]);
      }
      return;
    }
    Index().ForEach([&](std::size_t position) { fn(position, ids_[position]); });
  }

 private:
  // Reads the ids of the observations before end.
  void ReadIDsTo(std::size_t end);
  const IDIndex& Index();

  std::span<const runshared::PeerObservation> observations_;
  std::string_view skipped_id_;
  std::vector<std::string_view> ids_;  // of the observations read, by position; empty for none
  std::optional<std::string_view> last_read_;  // the last non-empty id read
  bool ascending_ = true;                      // the non-empty ids read strictly ascend
  // The walk: where it stands, the id it was last asked for (while the ids asked for ascend),
  // and whether it answered.
  std::size_t cursor_ = 0;
  std::optional<std::string_view> last_asked_;
  bool walking_ = true;
  bool walk_answered_ = false;
  std::optional<IDIndex> index_;  // built when first needed
};

}  // namespace cv::component::connectivity
