// Peer link events: the link watchdog publishes "up" and "down" per peer on the device's event
// queue, which the embedding program (the tunnel component) reads on a task of its own.
// Publishing never waits: a full queue drops the event with an error line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "wireguard/device/logger.h"
#include "wireguard/device/noise_types.h"

namespace cv::wireguard::device {

struct Peer;

enum class PeerEventType : std::uint8_t { kUp = 0, kDown = 1 };

// "up", "down", or "unknown" for any other value.
std::string_view String(PeerEventType type);

struct PeerEvent {
  // Events may outlive the peer's removal; readers match their records by key.
  std::weak_ptr<Peer> peer;
  NoisePublicKey key{};  // the peer's public key when the event was made
  PeerEventType type = PeerEventType::kUp;
};

inline constexpr std::size_t kPeerEventQueueSize = 1024;
using PeerEventQueue = base::Chan<PeerEvent>;

// Logs "<peer> - Link is <type>" and queues event without waiting. False, with the error line
// "<peer> - Dropping peer event: channel full", when the queue is full (or closed); nothing for
// no queue.
bool EmitPeerEvent(PeerEventQueue* queue, const Logger& log, std::string_view peer_name,
                   PeerEvent event);

}  // namespace cv::wireguard::device
