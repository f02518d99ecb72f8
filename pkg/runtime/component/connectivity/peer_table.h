// The peers of one build in one array, ascending by node id and one per id (as
// NormalizeResolvedPeers leaves them), with an index by id and, beside the list, what the build
// reads of each peer. A peer keeps its place, and pointers to it stay valid, until the table is
// changed; taking the list out keeps them too.
#pragma once

#include <cstddef>
#include <span>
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
  void Reindex();

  std::vector<::cv::connectivity::ResolvedPeer> list_;
  IDIndex index_;
  std::vector<Summary> summaries_;  // by position in list_
};

}  // namespace cv::component::connectivity
