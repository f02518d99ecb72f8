#include "wireguard/device/peer_table.h"

#include <utility>

namespace cv::wireguard::device {

std::shared_ptr<Peer> PeerTable::Find(const NoisePublicKey& pk) const {
  auto it = key_map_.find(pk);
  return it == key_map_.end() ? nullptr : it->second;
}

void PeerTable::Insert(const NoisePublicKey& pk, std::shared_ptr<Peer> peer) {
  key_map_.emplace(pk, std::move(peer));
}

void PeerTable::Erase(const NoisePublicKey& pk) { key_map_.erase(pk); }

std::shared_ptr<Peer> PeerTable::Lookup(const NoisePublicKey& pk) const {
  base::ReaderLock lock(mutex_);
  return Find(pk);
}

std::vector<std::shared_ptr<Peer>> PeerTable::Snapshot() const {
  base::ReaderLock lock(mutex_);
  std::vector<std::shared_ptr<Peer>> list;
  list.reserve(key_map_.size());
  for (const auto& [pk, peer] : key_map_) list.push_back(peer);
  return list;
}

}  // namespace cv::wireguard::device
