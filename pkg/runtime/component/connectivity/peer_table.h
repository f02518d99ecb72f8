// The peers of one build in one array, ascending by node id and one per id (as
// NormalizeResolvedPeers leaves them), with an index by id. A peer keeps its place, and
// pointers to it stay valid, until the table is changed; taking the list out keeps them too.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/id_index.h"

namespace cv::component::connectivity {

class PeerTable {
 public:
  // The peers normalised, in the memory of the given list.
  void Assign(std::vector<::cv::connectivity::ResolvedPeer> peers);
  // Adds peer, or replaces the one of its id, as a later peer of the list given to Assign
  // would; a blank id adds nothing.
  void Put(::cv::connectivity::ResolvedPeer peer);
  // Drops the peer of this id, if there is one.
  void Erase(std::string_view node_id);

  // The peer of this id, or null.
  const ::cv::connectivity::ResolvedPeer* Find(std::string_view node_id) const;
  // The same, throwing std::out_of_range when there is none. The peer's id must stay.
  const ::cv::connectivity::ResolvedPeer& at(std::string_view node_id) const;
  ::cv::connectivity::ResolvedPeer& at(std::string_view node_id);

  std::size_t size() const { return list_.size(); }
  std::span<const ::cv::connectivity::ResolvedPeer> list() const { return list_; }
  // The place in the list of a peer of the table.
  std::size_t PositionOf(const ::cv::connectivity::ResolvedPeer& peer) const {
    return static_cast<std::size_t>(&peer - list_.data());
  }

  // The list, taken out; the table is left empty.
  std::vector<::cv::connectivity::ResolvedPeer> Take();

 private:
  void Reindex();

  std::vector<::cv::connectivity::ResolvedPeer> list_;
  IDIndex index_;
};

}  // namespace cv::component::connectivity
