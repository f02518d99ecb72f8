#include "pkg/runtime/component/connectivity/peer_table.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/component/connectivity/snapshot.h"

namespace cv::component::connectivity {

namespace model = ::cv::connectivity;

void PeerTable::Assign(std::vector<model::ResolvedPeer> peers) {
  list_ = std::move(peers);
  // Lists mostly come normalised but for their requirements: those take one pass.
  if (Reindex(/*normalizing=*/true)) return;
  list_ = NormalizeResolvedPeers(std::move(list_));
  Reindex(/*normalizing=*/false);
}

void PeerTable::Put(model::ResolvedPeer peer) {
  list_.push_back(std::move(peer));
  Assign(std::move(list_));
}

void PeerTable::Erase(std::string_view node_id) {
  std::erase_if(list_, [&](const model::ResolvedPeer& peer) { return peer.node_id == node_id; });
  Reindex(/*normalizing=*/false);
}

const model::ResolvedPeer* PeerTable::Find(std::string_view node_id) const {
  const std::optional<std::size_t> at =
      index_.Find(node_id, [&](std::size_t position) { return IDAt(position); });
  return at ? &list_[*at] : nullptr;
}

const model::ResolvedPeer& PeerTable::at(std::string_view node_id) const {
  const model::ResolvedPeer* peer = Find(node_id);
  if (peer == nullptr) throw std::out_of_range("no peer " + std::string(node_id));
  return *peer;
}

std::vector<model::ResolvedPeer> PeerTable::Take() {
  std::vector<model::ResolvedPeer> list = std::move(list_);
  list_.clear();
  index_.Reset(0);
  ids_.clear();
  id_ends_.clear();
  summaries_.clear();
  return list;
}

bool PeerTable::Reindex(bool normalizing) {
  index_.Reset(list_.size());
  const auto id_at = [&](std::size_t position) { return IDAt(position); };
  ids_.clear();
  id_ends_.assign(1, 0);
  id_ends_.reserve(list_.size() + 1);
  summaries_.clear();
  summaries_.reserve(list_.size());
  for (std::size_t i = 0; i < list_.size(); ++i) {
    model::ResolvedPeer& peer = list_[i];
    if (normalizing) {
      const std::string_view id = peer.node_id;
      if (id.empty() || base::TrimSpace(id).size() != id.size() || (i > 0 && !(IDAt(i - 1) < id))) {
        return false;
      }
      if (peer.requirement.Any()) peer.requirement = {};
    }
    ids_ += peer.node_id;
    id_ends_.push_back(ids_.size());
    index_.Put(peer.node_id, i, id_at);
    summaries_.push_back({.latency = peer.latency,
                          .usable = peer.IsUsable(),
                          .online = peer.online_state == model::kPeerOnlineStateOnline,
                          .offline = peer.online_state == model::kPeerOnlineStateOffline});
  }
  return true;
}

}  // namespace cv::component::connectivity
