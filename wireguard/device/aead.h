// The AEADs of the protocol. ChaCha20Poly1305 keys the transport data path and the handshake's
// fields (IETF form: 12-byte nonce of 4 zero bytes and a 64-bit little-endian counter, 16-byte
// tag); it runs on OpenSSL, which measured faster than libsodium on 1420-byte packets
// (bench/wireguard_noise_bench.cpp). XChaCha20-Poly1305 seals cookie replies. An instance may be
// used from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace cv::wireguard::device {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(std::span<const std::uint8_t, kAeadKeySize> key);
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;
  ~ChaCha20Poly1305();

  // Writes the ciphertext and then the tag to dst, which holds plaintext.size() + 16 bytes and
  // may start at plaintext.data() (sealing in place).
  void Seal(std::span<std::uint8_t> dst, std::uint64_t counter,
            std::span<const std::uint8_t> plaintext,
            std::span<const std::uint8_t> associated_data = {}) const;
  // Writes the plaintext of sealed (ciphertext and tag) to dst, which holds sealed.size() - 16
  // bytes and may start at sealed.data(). False when sealed is shorter than a tag or does not
  // authenticate; dst is then zeroed.
  bool Open(std::span<std::uint8_t> dst, std::uint64_t counter,
            std::span<const std::uint8_t> sealed,
            std::span<const std::uint8_t> associated_data = {}) const;

 private:
  friend class AeadRun;
  std::array<std::uint8_t, kAeadKeySize> key_;
};

// A run of seals or of opens under one key on the calling thread's reused context: the key goes
// into the context once for the run, not per packet, and is wiped from it when the run ends.
// Seal and Open work as ChaCha20Poly1305's. While a run lasts the thread seals (or opens) only
// through it. packets is how many the run is expected to take: a run of one (a quiet tunnel's
// packet) seals a small packet with libsodium's one-shot call instead, which keys no context and
// costs less than keying one; the context is keyed when a packet needs it. Any count stays
// correct.
class AeadRun {
 public:
  enum class Direction { kSeal, kOpen };

  AeadRun(const ChaCha20Poly1305& aead, Direction direction, std::size_t packets);
  ~AeadRun();
  AeadRun(const AeadRun&) = delete;
  AeadRun& operator=(const AeadRun&) = delete;

  void Seal(std::span<std::uint8_t> dst, std::uint64_t counter,
            std::span<const std::uint8_t> plaintext);
  bool Open(std::span<std::uint8_t> dst, std::uint64_t counter,
            std::span<const std::uint8_t> sealed);

 private:
  void KeyContext();

  const ChaCha20Poly1305& aead_;
  const bool seal_;
  const bool one_;                    // a run of one packet
  evp_cipher_ctx_st* ctx_ = nullptr;  // the thread's context for the direction, once keyed
};

// XChaCha20-Poly1305 with a 24-byte nonce; dst as for ChaCha20Poly1305 (no aliasing needed).
void XChaCha20Poly1305Seal(std::span<std::uint8_t> dst,
                           std::span<const std::uint8_t, kAeadKeySize> key,
                           std::span<const std::uint8_t, kXNonceSize> nonce,
                           std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> associated_data);
bool XChaCha20Poly1305Open(std::span<std::uint8_t> dst,
                           std::span<const std::uint8_t, kAeadKeySize> key,
                           std::span<const std::uint8_t, kXNonceSize> nonce,
                           std::span<const std::uint8_t> sealed,
                           std::span<const std::uint8_t> associated_data);

}  // namespace cv::wireguard::device
