// The primitives under this package's keys and ciphers: X25519 and ChaCha20-Poly1305 in its IETF
// form (12-byte nonce, 16-byte tag) from libsodium, unkeyed BLAKE2s-256 from OpenSSL, and the
// system's secure random source. Stateless; safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/error.h"
#include "base/result.h"

namespace cv::cryptography {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDigestSize = 32;

using KeyBytes = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;

// A sealed message did not open: wrong key, nonce or associated data, or altered bytes.
extern const base::Error ErrAuthenticationFailed;  // "message authentication failed"

// BLAKE2s-256 of the concatenation of parts.
base::Result<Digest> Blake2s256(std::initializer_list<std::span<const std::uint8_t>> parts);

// X25519(scalar, point) into out. Fails when the result is all zero, which a peer point of low
// order yields; out is then zeroed.
base::Error X25519(KeyBytes& out, const KeyBytes& scalar, const KeyBytes& point);
// The public key of a private scalar.
void X25519Base(KeyBytes& out, const KeyBytes& scalar);

// ChaCha20-Poly1305: the ciphertext followed by the 16-byte tag.
base::Bytes AeadSeal(const KeyBytes& key, const Nonce& nonce, std::span<const std::uint8_t> plain,
                     std::span<const std::uint8_t> associated_data);
// The plain text of ciphertext-and-tag, or ErrAuthenticationFailed.
base::Result<base::Bytes> AeadOpen(const KeyBytes& key, const Nonce& nonce,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> associated_data);

// Fills out from the system's secure random source.
base::Error RandomBytes(std::span<std::uint8_t> out);

// Zeroes secret bytes in a way the compiler cannot leave out.
void Wipe(std::span<std::uint8_t> bytes);

// Zeroes a buffer when the scope ends, however it ends. A vector is wiped as it is then, so a
// vector that was moved out on the way (a returned result) is left alone.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::span<std::uint8_t> bytes) : span_(bytes) {}
  explicit ScopedWipe(base::Bytes& bytes) : vector_(&bytes) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { Wipe(vector_ != nullptr ? std::span<std::uint8_t>(*vector_) : span_); }

 private:
  std::span<std::uint8_t> span_;
  base::Bytes* vector_ = nullptr;
};

// Equal length and bytes; the time taken depends on the length only.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace cv::cryptography
