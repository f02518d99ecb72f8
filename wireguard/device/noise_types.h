// The engine's 32-byte keys: X25519 private and public keys and the optional preshared key, with
// hex parsing, constant-time comparison and the X25519 operations. Keys are plain values; the
// private and preshared keys zero their bytes when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::wireguard::device {

inline constexpr std::size_t kNoisePublicKeySize = 32;
inline constexpr std::size_t kNoisePrivateKeySize = 32;
inline constexpr std::size_t kNoisePresharedKeySize = 32;

using KeyBytes = std::array<std::uint8_t, 32>;

// What an all-zero X25519 result reports: the public key is of low order.
extern const base::Error ErrInvalidPublicKey;  // "invalid public key"

struct NoisePublicKey : KeyBytes {
  // Exactly 64 hex digits; on failure the key is unchanged.
  base::Error FromHex(std::string_view src);
  bool IsZero() const;
  bool Equals(const NoisePublicKey& other) const;
};

struct NoisePrivateKey : KeyBytes {
  ~NoisePrivateKey();

  // Decodes 64 hex digits and clamps; on failure the key is unchanged.
  base::Error FromHex(std::string_view src);
  // Like FromHex, but an all-zero key stays zero (no key).
  base::Error FromMaybeZeroHex(std::string_view src);
  bool IsZero() const;
  bool Equals(const NoisePrivateKey& other) const;

  NoisePublicKey PublicKey() const;
  // X25519 of this key and pk into out; ErrInvalidPublicKey (and out zeroed) when all zero.
  base::Error SharedSecret(const NoisePublicKey& pk, KeyBytes& out) const;
  // Makes the key a valid X25519 scalar.
  void Clamp();
};

struct NoisePresharedKey : KeyBytes {
  ~NoisePresharedKey();

  base::Error FromHex(std::string_view src);
  bool IsZero() const;
  bool Equals(const NoisePresharedKey& other) const;
};

// A fresh clamped private key from the system's secure random source.
base::Result<NoisePrivateKey> NewPrivateKey();

// Constant-time: every byte pair is compared, with no early exit.
bool ConstantTimeEqual(const KeyBytes& a, const KeyBytes& b);
bool ConstantTimeIsZero(const KeyBytes& key);

struct NoisePublicKeyHash {
  std::size_t operator()(const NoisePublicKey& key) const;
};

}  // namespace cv::wireguard::device
