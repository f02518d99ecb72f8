#include "wireguard/device/peer.h"

#include <mutex>

#include "base/base64.h"
#include "wireguard/device/device.h"

namespace cv::wireguard::device {

std::string Peer::String() const {
  // remoteStatic is fixed when the peer is made, so it is read without the handshake lock.
  const std::string b64 = base::Base64Encode(handshake.remoteStatic);
  return "peer(" + b64.substr(0, 4) + "…" + b64.substr(39, 4) + ")";
}

base::Error Peer::BeginSymmetricSession() {
  std::unique_lock handshake_lock(handshake.mutex);
  Hash send_key;
  Hash receive_key;
  ZeroOnExit wipe({send_key, receive_key});
  bool is_initiator;
  switch (handshake.state) {
    case HandshakeState::kResponseConsumed:
      KDF2(send_key, receive_key, handshake.chainKey, {});
      is_initiator = true;
      break;
    case HandshakeState::kResponseCreated:
      KDF2(receive_key, send_key, handshake.chainKey, {});
      is_initiator = false;
      break;
    default:
      return base::Errorf("invalid state for keypair derivation: {}",
                          device::String(handshake.state));
  }
  Zero(handshake.chainKey);
  Zero(handshake.hash);
  Zero(handshake.localEphemeral);
  handshake.state = HandshakeState::kZeroed;

  auto keypair = std::make_shared<Keypair>(send_key, receive_key);
  keypair->created = Clock::now();
  keypair->replayFilter.Reset();
  keypair->isInitiator = is_initiator;
  keypair->localIndex = handshake.localIndex;
  keypair->remoteIndex = handshake.remoteIndex;

  device->indexTable.SwapIndexForKeypair(handshake.localIndex, keypair);
  handshake.localIndex = 0;

  std::unique_lock keypairs_lock(keypairs.mutex);
  const std::shared_ptr<Keypair> previous = keypairs.previous;
  const std::shared_ptr<Keypair> next = keypairs.next.Load();
  const std::shared_ptr<Keypair> current = keypairs.current;
  if (is_initiator) {
    if (next) {
      // Both sides initiated at once: the responder keypair was never confirmed.
      keypairs.next.Store(nullptr);
      keypairs.previous = next;
      device->DeleteKeypair(current);
    } else {
      keypairs.previous = current;
    }
    device->DeleteKeypair(previous);
    keypairs.current = std::move(keypair);
  } else {
    keypairs.next.Store(std::move(keypair));
    device->DeleteKeypair(next);
    keypairs.previous = nullptr;
    device->DeleteKeypair(previous);
  }
  return {};
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (!keypairs.next.Holds(keypair.get())) return false;
  std::unique_lock lock(keypairs.mutex);
  if (!keypairs.next.Holds(keypair.get())) return false;
  device->DeleteKeypair(keypairs.previous);
  keypairs.previous = std::move(keypairs.current);
  keypairs.current = keypair;
  keypairs.next.Store(nullptr);
  return true;
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock lock(handshake.mutex);
    if (handshake.localIndex != 0) device->indexTable.Delete(handshake.localIndex);
    handshake.Clear();
    // Lets the next initiation go out at once.
    handshake.lastSentHandshake = Clock::now() - kRekeyTimeout - std::chrono::seconds(1);
  }
  std::unique_lock lock(keypairs.mutex);
  if (keypairs.current) keypairs.current->sendNonce = kRejectAfterMessages;
  if (const auto& next = keypairs.next.Load()) next->sendNonce = kRejectAfterMessages;
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock lock(keypairs.mutex);
    device->DeleteKeypair(keypairs.previous);
    device->DeleteKeypair(keypairs.current);
    device->DeleteKeypair(keypairs.next.Load());
    keypairs.previous = nullptr;
    keypairs.current = nullptr;
    keypairs.next.Store(nullptr);
  }
  std::unique_lock lock(handshake.mutex);
  if (handshake.localIndex != 0) device->indexTable.Delete(handshake.localIndex);
  handshake.Clear();
}

}  // namespace cv::wireguard::device
