// The hash-based primitives of the WireGuard handshake: BLAKE2s-256, the 16-byte keyed BLAKE2s
// MAC, HMAC over BLAKE2s-256 and the KDF chain built from it, plus the system's secure random
// source. Every function is safe to call from any thread; outputs may alias inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace cv::wireguard::device {

inline constexpr std::size_t kBlake2sSize = 32;
inline constexpr std::size_t kBlake2sSize128 = 16;

using Hash = std::array<std::uint8_t, kBlake2sSize>;
using Mac128 = std::array<std::uint8_t, kBlake2sSize128>;

// BLAKE2s-256 of the concatenation of parts.
void Blake2s256(Hash& out, std::initializer_list<std::span<const std::uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output; key is 1 to 32 bytes.
void Mac(Mac128& out, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HMAC-BLAKE2s-256 of one input, and of two inputs hashed one after the other.
void HMAC1(Hash& out, const Hash& key, std::span<const std::uint8_t> in0);
void HMAC2(Hash& out, const Hash& key, std::span<const std::uint8_t> in0,
           std::span<const std::uint8_t> in1);

// The WireGuard KDF_n of key and input: its first n outputs.
void KDF1(Hash& t1, const Hash& key, std::span<const std::uint8_t> input);
void KDF2(Hash& t1, Hash& t2, const Hash& key, std::span<const std::uint8_t> input);
void KDF3(Hash& t1, Hash& t2, Hash& t3, const Hash& key, std::span<const std::uint8_t> input);

// The handshake's mixHash: dst := BLAKE2s-256(h || data).
void MixHash(Hash& dst, const Hash& h, std::span<const std::uint8_t> data);
// The handshake's MixKey: dst := KDF1(c, data).
void MixKey(Hash& dst, const Hash& c, std::span<const std::uint8_t> data);

// Fills out from the system's cryptographically secure random source.
base::Error RandomBytes(std::span<std::uint8_t> out);

// Makes libsodium pick its fastest implementations, once; call before using a libsodium primitive.
void EnsureSodium();

// Zeroes secret bytes so that the compiler cannot leave it out.
void Zero(std::span<std::uint8_t> bytes);

// Zeroes the given secrets when the scope ends, however it ends.
class ZeroOnExit {
 public:
  ZeroOnExit(std::initializer_list<std::span<std::uint8_t>> secrets);
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit();

 private:
  static constexpr std::size_t kMaxSecrets = 6;
  std::array<std::span<std::uint8_t>, kMaxSecrets> secrets_;
  std::size_t count_ = 0;
};

}  // namespace cv::wireguard::device
