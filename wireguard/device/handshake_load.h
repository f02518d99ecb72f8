// Whether the device is under load, told by the length of its handshake queue, and the limiter
// that meters handshake messages from one source while it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wireguard/ratelimiter/ratelimiter.h"

namespace cv::wireguard::device {

// The handshake queue length from which the device counts as under load.
inline constexpr std::size_t kQueueHandshakeLoadLimit = 128;
inline constexpr auto kUnderLoadAfterTime = std::chrono::seconds(1);

class HandshakeLoad {
 public:
  // True while queued (the handshake queue's length) reaches kQueueHandshakeLoadLimit, and for
  // kUnderLoadAfterTime after the last time it did; now in Unix nanoseconds.
  bool UnderLoad(std::size_t queued, std::int64_t now);
  ratelimiter::Ratelimiter& limiter() { return limiter_; }

 private:
  friend class DeviceTestPeer;

  std::atomic<std::int64_t> under_load_until_{0};  // Unix nanoseconds
  ratelimiter::Ratelimiter limiter_;
};

}  // namespace cv::wireguard::device
