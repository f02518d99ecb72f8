#include "wireguard/device/control_send.h"

#include <array>
#include <memory>

#include "wireguard/device/device.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/peer.h"

namespace cv::wireguard::device {

ControlSendResult SendControlPacket(Peer& peer, std::uint32_t type,
                                    std::span<const std::uint8_t> payload) {
  if (peer.device == nullptr || !peer.is_running.load()) return {};
  const std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
  if (!keypair) return {};
  std::array<std::uint8_t, kMaxControlMessageSize> message;
  const std::size_t size = SealControlMessage(*keypair, type, payload, Clock::now(), message);
  if (size == 0) return {};
  peer.TimersAnyAuthenticatedPacketSent();
  const std::span<const std::uint8_t> datagram(message.data(), size);
  return {true, peer.SendBuffers({&datagram, 1})};
}

void SendPeerClosingNotice(Peer& peer) {
  if (peer.device == nullptr) return;
  const Logger& log = peer.device->log();
  log.Verbosef("{} - Sending peer-closing notice", peer.String());
  const ControlSendResult result = SendControlPacket(peer, kMessagePeerClosingType, {});
  if (result.error) {
    log.Verbosef("{} - Failed to send peer-closing notice: {}", peer.String(),
                 result.error.Message());
  }
}

}  // namespace cv::wireguard::device
