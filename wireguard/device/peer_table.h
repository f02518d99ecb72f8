// The device's peers by public key, under the peer table's lock. Callers that hold the lock
// across more than one step (adding a peer, changing the key, a UAPI get) take mutex() and use
// the REQUIRES operations; Lookup and Snapshot take the lock themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "wireguard/device/noise_types.h"

namespace cv::wireguard::device {

struct Peer;

class PeerTable {
 public:
  using Map = std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash>;

  base::SharedMutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

  // The peer for pk, or none.
  std::shared_ptr<Peer> Find(const NoisePublicKey& pk) const REQUIRES_SHARED(mutex_);
  const Map& entries() const REQUIRES_SHARED(mutex_) { return key_map_; }
  std::size_t size() const REQUIRES_SHARED(mutex_) { return key_map_.size(); }
  void Insert(const NoisePublicKey& pk, std::shared_ptr<Peer> peer) REQUIRES(mutex_);
  void Erase(const NoisePublicKey& pk) REQUIRES(mutex_);
  void Clear() REQUIRES(mutex_) { key_map_ = {}; }

  // Find under a shared lock of its own.
  std::shared_ptr<Peer> Lookup(const NoisePublicKey& pk) const;
  // Every peer, copied under a shared lock of its own.
  std::vector<std::shared_ptr<Peer>> Snapshot() const;

 private:
  mutable base::SharedMutex mutex_;
  Map key_map_ GUARDED_BY(mutex_);
};

}  // namespace cv::wireguard::device
