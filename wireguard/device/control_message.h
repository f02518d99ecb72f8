// The engine's in-tunnel control messages: the peer-closing notice (type 5), the probe (6) and
// the probe acknowledgement (7). They use the transport data layout and cryptography (type,
// receiver index, counter, then the payload sealed with the keypair's sending key) and share the
// keypair's sending counter with transport data. These are the pure layout and sealing steps;
// control_send.h sends them for a peer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/constants.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise_messages.h"

namespace cv::wireguard::device {

inline constexpr std::uint32_t kMessagePeerClosingType = 5;
inline constexpr std::uint32_t kMessageProbeType = 6;
inline constexpr std::uint32_t kMessageProbeAckType = 7;

inline constexpr std::size_t kProbeTokenSize = 8;
// Receivers accept a notice of at least this size and probes and acknowledgements of exactly
// kMessageProbeSize.
inline constexpr std::size_t kMessagePeerClosingMinSize = kMessageTransportSize;
inline constexpr std::size_t kMessageProbeSize = kMessageTransportSize + kProbeTokenSize;
// The largest control payload the engine sends: a probe token.
inline constexpr std::size_t kMaxControlPayloadSize = kProbeTokenSize;
inline constexpr std::size_t kMaxControlMessageSize =
    kMessageTransportSize + kMaxControlPayloadSize;

// The outcome of sending one control message: not sent (no usable keypair, peer not running)
// without an error, or handed to the bind with the bind's error.
struct ControlSendResult {
  bool sent = false;
  base::Error error;
};

// A token as the 8 little-endian bytes of a probe's payload.
std::array<std::uint8_t, kProbeTokenSize> EncodeProbeToken(std::uint64_t token);
// The token of a decrypted probe or acknowledgement payload; none unless it is exactly 8 bytes.
std::optional<std::uint64_t> DecodeProbeToken(std::span<const std::uint8_t> payload);

// Whether keypair may still seal a control message at now: its counter is below
// Reject-After-Messages and it is younger than Reject-After-Time.
bool KeypairUsableForControl(const Keypair& keypair, Clock::time_point now);

// The next sending counter of keypair (atomic, shared with transport data). None once the counter
// is exhausted; the counter is then pinned at Reject-After-Messages so that the next data packet
// starts a handshake.
std::optional<std::uint64_t> TakeControlCounter(Keypair& keypair);

// Writes the control message of type with payload (at most kMaxControlPayloadSize bytes) under
// keypair into out and returns its length: 32 + payload.size(). Returns 0, writing nothing the
// receiver could accept, when the keypair is unusable at now or its counter is exhausted.
std::size_t SealControlMessage(Keypair& keypair, std::uint32_t type,
                               std::span<const std::uint8_t> payload, Clock::time_point now,
                               std::span<std::uint8_t, kMaxControlMessageSize> out);

}  // namespace cv::wireguard::device
