// The WireGuard wire formats: handshake initiation (type 1), response (2), cookie reply (3) and
// the transport data header (4). Integers are little-endian; the type takes the first four bytes.
// Marshal writes the exact layout; Unmarshal accepts only the exact length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/device/aead.h"
#include "wireguard/device/noise_crypto.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/tai64n/tai64n.h"

namespace cv::wireguard::device {

inline constexpr std::uint32_t kMessageInitiationType = 1;
inline constexpr std::uint32_t kMessageResponseType = 2;
inline constexpr std::uint32_t kMessageCookieReplyType = 3;
inline constexpr std::uint32_t kMessageTransportType = 4;

inline constexpr std::size_t kMessageInitiationSize = 148;
inline constexpr std::size_t kMessageResponseSize = 92;
inline constexpr std::size_t kMessageCookieReplySize = 64;
inline constexpr std::size_t kMessageTransportHeaderSize = 16;
inline constexpr std::size_t kMessageTransportSize = kMessageTransportHeaderSize + kAeadTagSize;
inline constexpr std::size_t kCookieSize = kBlake2sSize128;

struct MessageInitiation {
  std::uint32_t Type = 0;
  std::uint32_t Sender = 0;
  NoisePublicKey Ephemeral{};
  std::array<std::uint8_t, kNoisePublicKeySize + kAeadTagSize> Static{};
  std::array<std::uint8_t, tai64n::kTimestampSize + kAeadTagSize> Timestamp{};
  Mac128 MAC1{};
  Mac128 MAC2{};

  std::array<std::uint8_t, kMessageInitiationSize> Marshal() const;
  bool Unmarshal(std::span<const std::uint8_t> bytes);
};

struct MessageResponse {
  std::uint32_t Type = 0;
  std::uint32_t Sender = 0;
  std::uint32_t Receiver = 0;
  NoisePublicKey Ephemeral{};
  std::array<std::uint8_t, kAeadTagSize> Empty{};
  Mac128 MAC1{};
  Mac128 MAC2{};

  std::array<std::uint8_t, kMessageResponseSize> Marshal() const;
  bool Unmarshal(std::span<const std::uint8_t> bytes);
};

struct MessageCookieReply {
  std::uint32_t Type = 0;
  std::uint32_t Receiver = 0;
  std::array<std::uint8_t, kXNonceSize> Nonce{};
  std::array<std::uint8_t, kCookieSize + kAeadTagSize> Cookie{};

  std::array<std::uint8_t, kMessageCookieReplySize> Marshal() const;
  bool Unmarshal(std::span<const std::uint8_t> bytes);
};

}  // namespace cv::wireguard::device
