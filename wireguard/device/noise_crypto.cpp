#include "wireguard/device/noise_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace cv::wireguard::device {
namespace {

// OpenSSL failing on fixed, valid parameters means a broken installation: nothing to recover.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::logic_error(std::string("openssl: ") + what + " failed");
}

template <class T>
T* CheckNotNull(T* p, const char* what) {
  if (p == nullptr) throw std::logic_error(std::string("openssl: ") + what + " failed");
  return p;
}

const EVP_MD* Blake2sDigest() {
  static EVP_MD* const md =
      CheckNotNull(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr), "fetching BLAKE2S-256");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Contexts are reused per thread: fetching and configuring one costs far more than a hash.
EVP_MD_CTX* ThreadDigestCtx() {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(
      CheckNotNull(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
  return ctx.get();
}

MacCtx NewMacCtx(const char* algorithm, const OSSL_PARAM* params) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      CheckNotNull(EVP_MAC_fetch(nullptr, algorithm, nullptr), "fetching a MAC"), &EVP_MAC_free);
  MacCtx ctx(CheckNotNull(EVP_MAC_CTX_new(mac.get()), "EVP_MAC_CTX_new"));
  Check(EVP_MAC_CTX_set_params(ctx.get(), params), "configuring a MAC");
  return ctx;
}

EVP_MAC_CTX* ThreadHmacCtx() {
  thread_local const MacCtx ctx = [] {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    return NewMacCtx("HMAC", params);
  }();
  return ctx.get();
}

EVP_MAC_CTX* ThreadBlake2sMacCtx() {
  thread_local const MacCtx ctx = [] {
    std::size_t size = kBlake2sSize128;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                 OSSL_PARAM_END};
    return NewMacCtx("BLAKE2SMAC", params);
  }();
  return ctx.get();
}

void RunMac(EVP_MAC_CTX* ctx, std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
            std::initializer_list<std::span<const std::uint8_t>> parts) {
  Check(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), "EVP_MAC_init");
  for (std::span<const std::uint8_t> part : parts) {
    Check(EVP_MAC_update(ctx, part.data(), part.size()), "EVP_MAC_update");
  }
  std::size_t written = 0;
  Check(EVP_MAC_final(ctx, out.data(), &written, out.size()), "EVP_MAC_final");
  if (written != out.size()) throw std::logic_error("openssl: MAC of unexpected size");
}

}  // namespace

void Blake2s256(Hash& out, std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MD_CTX* ctx = ThreadDigestCtx();
  Check(EVP_DigestInit_ex2(ctx, Blake2sDigest(), nullptr), "EVP_DigestInit_ex2");
  for (std::span<const std::uint8_t> part : parts) {
    Check(EVP_DigestUpdate(ctx, part.data(), part.size()), "EVP_DigestUpdate");
  }
  Check(EVP_DigestFinal_ex(ctx, out.data(), nullptr), "EVP_DigestFinal_ex");
}

void Mac(Mac128& out, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  RunMac(ThreadBlake2sMacCtx(), out, key, {data});
}

void HMAC1(Hash& out, const Hash& key, std::span<const std::uint8_t> in0) {
  RunMac(ThreadHmacCtx(), out, key, {in0});
}

void HMAC2(Hash& out, const Hash& key, std::span<const std::uint8_t> in0,
           std::span<const std::uint8_t> in1) {
  RunMac(ThreadHmacCtx(), out, key, {in0, in1});
}

void KDF1(Hash& t1, const Hash& key, std::span<const std::uint8_t> input) {
  Hash t0;
  HMAC1(t0, key, input);
  const std::uint8_t one = 0x1;
  HMAC1(t0, t0, {&one, 1});
  t1 = t0;
  Zero(t0);
}

void KDF2(Hash& t1, Hash& t2, const Hash& key, std::span<const std::uint8_t> input) {
  Hash t0;
  HMAC1(t0, key, input);
  const std::uint8_t one = 0x1;
  const std::uint8_t two = 0x2;
  HMAC1(t1, t0, {&one, 1});
  HMAC2(t2, t0, t1, {&two, 1});
  Zero(t0);
}

void KDF3(Hash& t1, Hash& t2, Hash& t3, const Hash& key, std::span<const std::uint8_t> input) {
  Hash t0;
  HMAC1(t0, key, input);
  const std::uint8_t one = 0x1;
  const std::uint8_t two = 0x2;
  const std::uint8_t three = 0x3;
  HMAC1(t1, t0, {&one, 1});
  HMAC2(t2, t0, t1, {&two, 1});
  HMAC2(t3, t0, t2, {&three, 1});
  Zero(t0);
}

void MixHash(Hash& dst, const Hash& h, std::span<const std::uint8_t> data) {
  Blake2s256(dst, {h, data});
}

void MixKey(Hash& dst, const Hash& c, std::span<const std::uint8_t> data) { KDF1(dst, c, data); }

base::Error RandomBytes(std::span<std::uint8_t> out) {
  // libsodium reads the kernel's source with no lock of its own; OpenSSL's shared generator
  // serialises the executor threads that start handshakes for many peers at once.
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
  return {};
}

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::logic_error("libsodium failed to initialise");
}

void Zero(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

ZeroOnExit::ZeroOnExit(std::initializer_list<std::span<std::uint8_t>> secrets) {
  if (secrets.size() > kMaxSecrets) throw std::logic_error("ZeroOnExit: too many secrets");
  for (std::span<std::uint8_t> secret : secrets) secrets_[count_++] = secret;
}

ZeroOnExit::~ZeroOnExit() {
  for (std::size_t i = 0; i < count_; ++i) Zero(secrets_[i]);
}

}  // namespace cv::wireguard::device
