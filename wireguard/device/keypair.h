// Transport keys. A Keypair is one pair of ChaCha20-Poly1305 keys from a finished handshake with
// its send counter and replay window; the index table maps its local index to it while it lives.
// Keypairs holds a peer's three slots: current (used for sending), previous (still accepted for
// packets in flight) and next (derived as responder, promoted once the peer uses it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/constants.h"
#include "wireguard/replay/replay.h"

namespace cv::wireguard::device {

struct Keypair {
  Keypair(std::span<const std::uint8_t, kAeadKeySize> send_key,
          std::span<const std::uint8_t, kAeadKeySize> receive_key)
      : send(send_key), receive(receive_key) {}

  std::atomic<std::uint64_t> send_nonce{0};  // taken by concurrent senders with fetch_add
  ChaCha20Poly1305 send;
  ChaCha20Poly1305 receive;
  replay::Filter replay_filter;  // used only by the peer's sequential receiver
  bool is_initiator = false;
  Clock::time_point created;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// The next slot: changed under Keypairs::mutex held for writing, read under it, and tested for
// a given keypair without any lock (the receive path does so for every message).
class NextKeypair {
 public:
  // Requires Keypairs::mutex.
  const std::shared_ptr<Keypair>& Load() const { return keypair_; }
  // Requires Keypairs::mutex held for writing.
  void Store(std::shared_ptr<Keypair> keypair);
  // Lock-free. The caller holds a reference to keypair, so its address cannot be reused by
  // another keypair meanwhile.
  bool Holds(const Keypair* keypair) const {
    return keypair != nullptr && pointer_.load(std::memory_order_acquire) == keypair;
  }

 private:
  std::shared_ptr<Keypair> keypair_;
  std::atomic<const Keypair*> pointer_{nullptr};
};

struct Keypairs {
  // The current keypair, or none; under the read lock.
  std::shared_ptr<Keypair> Current() const;
  // The next keypair, or none; under the read lock.
  std::shared_ptr<Keypair> Next() const;

  // Whether keypair is the next one, without the lock (NextKeypair::Holds reads only its atomic).
  bool NextHolds(const Keypair* keypair) const NO_THREAD_SAFETY_ANALYSIS {
    return next.Holds(keypair);
  }

  mutable base::SharedMutex mutex;
  std::shared_ptr<Keypair> current GUARDED_BY(mutex);
  std::shared_ptr<Keypair> previous GUARDED_BY(mutex);
  NextKeypair next GUARDED_BY(mutex);
};

}  // namespace cv::wireguard::device
