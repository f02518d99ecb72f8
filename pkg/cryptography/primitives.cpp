#include "pkg/cryptography/primitives.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace cv::cryptography {
namespace {

void EnsureSodium() {
  // sodium_init picks the fastest implementations; libsodium requires it before any other call.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

const EVP_MD* Blake2sAlgorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

const base::Error ErrAuthenticationFailed = base::Error::New("message authentication failed");

base::Result<Digest> Blake2s256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  const EVP_MD* md = Blake2sAlgorithm();
  if (md == nullptr) return base::Error::New("BLAKE2s-256 is not available");
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    return base::Error::New("cannot start BLAKE2s-256");
  }
  for (std::span<const std::uint8_t> part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return base::Error::New("cannot compute BLAKE2s-256");
    }
  }
  Digest digest;
  ScopedWipe wipe(digest);  // a digest may be a key (the node ciphers derive theirs this way)
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return base::Error::New("cannot compute BLAKE2s-256");
  }
  return digest;
}

base::Error X25519(KeyBytes& out, const KeyBytes& scalar, const KeyBytes& point) {
  EnsureSodium();
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0) {
    Wipe(out);
    return base::Error::New("bad X25519 peer key: low order point");
  }
  return {};
}

void X25519Base(KeyBytes& out, const KeyBytes& scalar) {
  EnsureSodium();
  crypto_scalarmult_curve25519_base(out.data(), scalar.data());
}

base::Bytes AeadSeal(const KeyBytes& key, const Nonce& nonce, std::span<const std::uint8_t> plain,
                     std::span<const std::uint8_t> associated_data) {
  EnsureSodium();
  base::Bytes sealed(plain.size() + kTagSize);
  unsigned long long sealed_size = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(), plain.size(),
                                            associated_data.data(), associated_data.size(), nullptr,
                                            nonce.data(), key.data());
  sealed.resize(sealed_size);
  return sealed;
}

base::Result<base::Bytes> AeadOpen(const KeyBytes& key, const Nonce& nonce,
                                   std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> associated_data) {
  EnsureSodium();
  if (sealed.size() < kTagSize) return ErrAuthenticationFailed;
  base::Bytes plain(sealed.size() - kTagSize);
  unsigned long long plain_size = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plain.data(), &plain_size, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    return ErrAuthenticationFailed;
  }
  plain.resize(plain_size);
  return plain;
}

base::Error RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Error::New("secure random source failed");
  }
  return {};
}

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  EnsureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cv::cryptography
