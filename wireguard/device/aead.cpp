#include "wireguard/device/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "wireguard/device/noise_crypto.h"

namespace cv::wireguard::device {
namespace {

constexpr std::size_t kNonceSize = 12;
// Up to this many bytes libsodium's one-shot call measured faster than keying OpenSSL's context
// for the packet; above it the context's faster cipher wins.
constexpr std::size_t kOneShotMaxSize = 512;

void Check(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("openssl: ") + what + " failed");
}

int Length(std::size_t size) {
  if (size > INT_MAX) throw std::invalid_argument("AEAD input too large");
  return static_cast<int>(size);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One context per thread and direction, bound to the cipher once; each call sets key and nonce.
// Setting a key is cheap for ChaCha20, and it lets one keypair serve all workers at once.
EVP_CIPHER_CTX* ThreadCtx(bool encrypt) {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    Check(fetched != nullptr, "fetching ChaCha20-Poly1305");
    return fetched;
  }();
  const auto make = [](int enc) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    Check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) == 1,
          "EVP_CipherInit_ex2");
    return ctx;
  };
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> sealer = make(1);
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> opener = make(0);
  return encrypt ? sealer.get() : opener.get();
}

std::array<std::uint8_t, kNonceSize> Nonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

// Overwrites the key the context keeps, so no transport or handshake key outlives its use there.
void ForgetKey(EVP_CIPHER_CTX* ctx) {
  static constexpr std::uint8_t kZeroKey[kAeadKeySize] = {};
  Check(EVP_CipherInit_ex2(ctx, nullptr, kZeroKey, nullptr, -1, nullptr) == 1,
        "EVP_CipherInit_ex2");
}

[[noreturn]] void SizeMismatch() { throw std::invalid_argument("AEAD output of the wrong size"); }

// Seals on a context that holds the key; key may be null when it is there already.
void SealOn(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::span<std::uint8_t> dst,
            std::uint64_t counter, std::span<const std::uint8_t> plaintext,
            std::span<const std::uint8_t> associated_data) {
  if (dst.size() != plaintext.size() + kAeadTagSize) SizeMismatch();
  const auto nonce = Nonce(counter);
  int written = 0;
  Check(EVP_CipherInit_ex2(ctx, nullptr, key, nonce.data(), 1, nullptr) == 1, "EVP_CipherInit_ex2");
  if (!associated_data.empty()) {
    Check(EVP_CipherUpdate(ctx, nullptr, &written, associated_data.data(),
                           Length(associated_data.size())) == 1,
          "EVP_CipherUpdate");
  }
  Check(
      EVP_CipherUpdate(ctx, dst.data(), &written, plaintext.data(), Length(plaintext.size())) == 1,
      "EVP_CipherUpdate");
  Check(EVP_CipherFinal_ex(ctx, dst.data() + written, &written) == 1, "EVP_CipherFinal_ex");
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                            dst.data() + plaintext.size()) == 1,
        "reading the tag");
}

// Opens on a context that holds the key; key may be null when it is there already.
bool OpenOn(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::span<std::uint8_t> dst,
            std::uint64_t counter, std::span<const std::uint8_t> sealed,
            std::span<const std::uint8_t> associated_data) {
  if (sealed.size() < kAeadTagSize) return false;
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (dst.size() != size) SizeMismatch();
  // The tag is read before the plaintext may overwrite it in place.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end(), tag.begin());
  const auto nonce = Nonce(counter);
  int written = 0;
  Check(EVP_CipherInit_ex2(ctx, nullptr, key, nonce.data(), 0, nullptr) == 1, "EVP_CipherInit_ex2");
  if (!associated_data.empty()) {
    Check(EVP_CipherUpdate(ctx, nullptr, &written, associated_data.data(),
                           Length(associated_data.size())) == 1,
          "EVP_CipherUpdate");
  }
  Check(EVP_CipherUpdate(ctx, dst.data(), &written, sealed.data(), Length(size)) == 1,
        "EVP_CipherUpdate");
  Check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1,
        "setting the tag");
  const bool authentic = EVP_CipherFinal_ex(ctx, dst.data() + written, &written) == 1;
  if (!authentic) Zero(dst);
  return authentic;
}

}  // namespace

ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, kAeadKeySize> key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

ChaCha20Poly1305::~ChaCha20Poly1305() { Zero(key_); }

void ChaCha20Poly1305::Seal(std::span<std::uint8_t> dst, std::uint64_t counter,
                            std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> associated_data) const {
  EVP_CIPHER_CTX* ctx = ThreadCtx(true);
  SealOn(ctx, key_.data(), dst, counter, plaintext, associated_data);
  ForgetKey(ctx);
}

bool ChaCha20Poly1305::Open(std::span<std::uint8_t> dst, std::uint64_t counter,
                            std::span<const std::uint8_t> sealed,
                            std::span<const std::uint8_t> associated_data) const {
  EVP_CIPHER_CTX* ctx = ThreadCtx(false);
  const bool authentic = OpenOn(ctx, key_.data(), dst, counter, sealed, associated_data);
  ForgetKey(ctx);
  return authentic;
}

AeadRun::AeadRun(const ChaCha20Poly1305& aead, Direction direction, std::size_t packets)
    : aead_(aead), seal_(direction == Direction::kSeal), one_(packets <= 1) {
  if (one_) {
    EnsureSodium();
  } else {
    KeyContext();
  }
}

AeadRun::~AeadRun() {
  if (ctx_ != nullptr) ForgetKey(ctx_);
}

void AeadRun::KeyContext() {
  ctx_ = ThreadCtx(seal_);
  Check(EVP_CipherInit_ex2(ctx_, nullptr, aead_.key_.data(), nullptr, seal_ ? 1 : 0, nullptr) == 1,
        "EVP_CipherInit_ex2");
}

void AeadRun::Seal(std::span<std::uint8_t> dst, std::uint64_t counter,
                   std::span<const std::uint8_t> plaintext) {
  if (ctx_ == nullptr) {
    if (one_ && plaintext.size() <= kOneShotMaxSize) {
      if (dst.size() != plaintext.size() + kAeadTagSize) SizeMismatch();
      const auto nonce = Nonce(counter);
      crypto_aead_chacha20poly1305_ietf_encrypt(dst.data(), nullptr, plaintext.data(),
                                                plaintext.size(), nullptr, 0, nullptr, nonce.data(),
                                                aead_.key_.data());
      return;
    }
    KeyContext();
  }
  SealOn(ctx_, nullptr, dst, counter, plaintext, {});
}

bool AeadRun::Open(std::span<std::uint8_t> dst, std::uint64_t counter,
                   std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAeadTagSize) return false;
  if (ctx_ == nullptr) {
    if (one_ && sealed.size() - kAeadTagSize <= kOneShotMaxSize) {
      if (dst.size() != sealed.size() - kAeadTagSize) SizeMismatch();
      const auto nonce = Nonce(counter);
      const bool authentic = crypto_aead_chacha20poly1305_ietf_decrypt(
                                 dst.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                 nullptr, 0, nonce.data(), aead_.key_.data()) == 0;
      if (!authentic) Zero(dst);
      return authentic;
    }
    KeyContext();
  }
  return OpenOn(ctx_, nullptr, dst, counter, sealed, {});
}

void XChaCha20Poly1305Seal(std::span<std::uint8_t> dst,
                           std::span<const std::uint8_t, kAeadKeySize> key,
                           std::span<const std::uint8_t, kXNonceSize> nonce,
                           std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> associated_data) {
  if (dst.size() != plaintext.size() + kAeadTagSize) SizeMismatch();
  EnsureSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      dst.data(), nullptr, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
}

bool XChaCha20Poly1305Open(std::span<std::uint8_t> dst,
                           std::span<const std::uint8_t, kAeadKeySize> key,
                           std::span<const std::uint8_t, kXNonceSize> nonce,
                           std::span<const std::uint8_t> sealed,
                           std::span<const std::uint8_t> associated_data) {
  if (sealed.size() < kAeadTagSize) return false;
  if (dst.size() != sealed.size() - kAeadTagSize) SizeMismatch();
  EnsureSodium();
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             dst.data(), nullptr, nullptr, sealed.data(), sealed.size(), associated_data.data(),
             associated_data.size(), nonce.data(), key.data()) == 0;
}

}  // namespace cv::wireguard::device
