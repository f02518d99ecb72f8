#include "wireguard/device/peer_event.h"

#include <utility>

namespace cv::wireguard::device {

std::string_view String(PeerEventType type) {
  switch (type) {
    case PeerEventType::kUp:
      return "up";
    case PeerEventType::kDown:
      return "down";
  }
  return "unknown";
}

bool EmitPeerEvent(PeerEventQueue* queue, const Logger& log, std::string_view peer_name,
                   PeerEvent event) {
  if (queue == nullptr) return false;
  log.Verbosef("{} - Link is {}", peer_name, String(event.type));
  if (queue->TrySend(std::move(event))) return true;
  log.Errorf("{} - Dropping peer event: channel full", peer_name);
  return false;
}

}  // namespace cv::wireguard::device
