#include "wireguard/device/handshake.h"

#include <fmt/format.h>

namespace cv::wireguard::device {

std::string String(HandshakeState state) {
  switch (state) {
    case HandshakeState::kZeroed:
      return "handshakeZeroed";
    case HandshakeState::kInitiationCreated:
      return "handshakeInitiationCreated";
    case HandshakeState::kInitiationConsumed:
      return "handshakeInitiationConsumed";
    case HandshakeState::kResponseCreated:
      return "handshakeResponseCreated";
    case HandshakeState::kResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return fmt::format("Handshake(UNKNOWN:{})", static_cast<int>(state));
}

Handshake::~Handshake() {
  Clear();
  Zero(precomputed_static_static);
}

void Handshake::Clear() {
  Zero(local_ephemeral);
  Zero(remote_ephemeral);
  Zero(chain_key);
  Zero(hash);
  local_index = 0;
  state = HandshakeState::kZeroed;
}

}  // namespace cv::wireguard::device
