// The peers of one build in one array, ascending by node id and one per id (as
// NormalizeResolvedPeers leaves them), with an index by id and, beside the list, the ids side by
// side and what the build reads of each peer. A peer keeps its place, and pointers to it stay
// valid, until the table is changed; taking the list out keeps them too.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/id_index.h"

namespace cv::component::connectivity {

class PeerTable {
 public:
  // What a build reads of a peer, kept in an array of its own, so that reading it leaves the
  // peer's record unvisited.
  struct Summary {
    base::Duration latency{};
    bool usable = false;   // ResolvedPeer::IsUsable
    bool online = false;   // its online state "online"
    bool offline = false;  // its online state "offline"
  };

  // The peers normalised, in the memory of the given list.
  void Assign(std::vector<::cv::connectivity::ResolvedPeer> peers);
  // Adds peer, or replaces the one of its id, as a later peer of the list given to Assign
  // would; a blank id adds nothing.
  void Put(::cv::connectivity::ResolvedPeer peer);
  // Drops the peer of this id, if there is one.
  void Erase(std::string_view node_id);

  // The peer of this id, or null.
  const ::cv::connectivity::ResolvedPeer* Find(std::string_view node_id) const;
  // The same, throwing std::out_of_range when there is none.
  const ::cv::connectivity::ResolvedPeer& at(std::string_view node_id) const;
  // The summary of a peer of the table.
  const Summary& SummaryOf(const ::cv::connectivity::ResolvedPeer& peer) const {
    return summaries_[PositionOf(peer)];
  }

  std::size_t size() const { return list_.size(); }
  std::span<const ::cv::connectivity::ResolvedPeer> list() const { return list_; }
  // The place in the list of a peer of the table.
  std::size_t PositionOf(const ::cv::connectivity::ResolvedPeer& peer) const {
    return static_cast<std::size_t>(&peer - list_.data());
  }

  // The list, taken out; the table is left empty.
  std::vector<::cv::connectivity::ResolvedPeer> Take();

 private:
  // Indexes the list. normalizing: also clears the requirements, and stops (false) at an id that
  // NormalizeResolvedPeers would change or move: blank, padded or not above the one before.
  bool Reindex(bool normalizing);
  // The id of the peer at this position, from ids_.
  std::string_view IDAt(std::size_t position) const {
    return std::string_view(ids_).substr(id_ends_[position],
                                         id_ends_[position + 1] - id_ends_[position]);
  }

  std::vector<::cv::connectivity::ResolvedPeer> list_;
  IDIndex index_;
  // The ids one after the other, so that a look-up confirms its hit without visiting the record;
  // the one at position i from id_ends_[i] to id_ends_[i + 1].
  std::string ids_;
  std::vector<std::size_t> id_ends_;
  std::vector<Summary> summaries_;  // by position in list_
};

}  // namespace cv::component::connectivity
