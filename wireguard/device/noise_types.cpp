#include "wireguard/device/noise_types.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "wireguard/device/noise_crypto.h"

namespace cv::wireguard::device {

const base::Error ErrInvalidPublicKey = base::Error::New("invalid public key");

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex decoder's own error for a bad digit: "encoding/hex: invalid byte: U+0067 'g'".
base::Error InvalidByte(char c) {
  const auto code = static_cast<unsigned char>(c);
  std::string quoted;
  if (code >= 0x20 && code < 0x7f) {
    quoted = fmt::format(" '{}'", c);
  } else if (code >= 0xa1 && code != 0xad) {  // printable Latin-1, shown in UTF-8
    quoted = fmt::format(" '{}{}'", static_cast<char>(0xc0 | code >> 6),
                         static_cast<char>(0x80 | (code & 0x3f)));
  }
  return base::Errorf("encoding/hex: invalid byte: U+{:04X}{}", code, quoted);
}

// Decodes src into dst only when it is exactly dst's size; dst is untouched on failure.
base::Error LoadExactHex(KeyBytes& dst, std::string_view src) {
  KeyBytes decoded{};
  ZeroOnExit wipe({decoded});
  const std::size_t pairs = src.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    const int high = HexValue(src[2 * i]);
    if (high < 0) return InvalidByte(src[2 * i]);
    const int low = HexValue(src[2 * i + 1]);
    if (low < 0) return InvalidByte(src[2 * i + 1]);
    if (i < decoded.size()) decoded[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (src.size() % 2 == 1) {
    if (HexValue(src.back()) < 0) return InvalidByte(src.back());
    return base::Error::New("encoding/hex: odd length hex string");
  }
  if (pairs != dst.size()) return base::Error::New("hex string does not fit the slice");
  dst = decoded;
  return {};
}

}  // namespace

bool ConstantTimeEqual(const KeyBytes& a, const KeyBytes& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(const KeyBytes& key) { return sodium_is_zero(key.data(), key.size()) == 1; }

base::Error NoisePublicKey::FromHex(std::string_view src) { return LoadExactHex(*this, src); }
bool NoisePublicKey::IsZero() const { return ConstantTimeIsZero(*this); }
bool NoisePublicKey::Equals(const NoisePublicKey& other) const {
  return ConstantTimeEqual(*this, other);
}

NoisePrivateKey::~NoisePrivateKey() { Zero(*this); }

base::Error NoisePrivateKey::FromHex(std::string_view src) {
  CV_RETURN_IF_ERROR(LoadExactHex(*this, src));
  Clamp();
  return {};
}

base::Error NoisePrivateKey::FromMaybeZeroHex(std::string_view src) {
  CV_RETURN_IF_ERROR(LoadExactHex(*this, src));
  if (!IsZero()) Clamp();
  return {};
}

bool NoisePrivateKey::IsZero() const { return ConstantTimeIsZero(*this); }
bool NoisePrivateKey::Equals(const NoisePrivateKey& other) const {
  return ConstantTimeEqual(*this, other);
}

void NoisePrivateKey::Clamp() {
  front() &= 248;
  back() = (back() & 127) | 64;
}

NoisePublicKey NoisePrivateKey::PublicKey() const {
  EnsureSodium();
  NoisePublicKey pk;
  crypto_scalarmult_base(pk.data(), data());
  return pk;
}

base::Error NoisePrivateKey::SharedSecret(const NoisePublicKey& pk, KeyBytes& out) const {
  EnsureSodium();
  // libsodium refuses an all-zero result itself; the test below keeps that promise explicit.
  if (crypto_scalarmult(out.data(), data(), pk.data()) != 0 || ConstantTimeIsZero(out)) {
    Zero(out);
    return ErrInvalidPublicKey;
  }
  return {};
}

NoisePresharedKey::~NoisePresharedKey() { Zero(*this); }

base::Error NoisePresharedKey::FromHex(std::string_view src) { return LoadExactHex(*this, src); }
bool NoisePresharedKey::IsZero() const { return ConstantTimeIsZero(*this); }
bool NoisePresharedKey::Equals(const NoisePresharedKey& other) const {
  return ConstantTimeEqual(*this, other);
}

base::Result<NoisePrivateKey> NewPrivateKey() {
  NoisePrivateKey sk;
  CV_RETURN_IF_ERROR(RandomBytes(sk));
  sk.Clamp();
  return sk;
}

std::size_t NoisePublicKeyHash::operator()(const NoisePublicKey& key) const {
  // Public keys are uniformly distributed already; any 8 of their bytes make a good hash.
  std::size_t h;
  std::memcpy(&h, key.data(), sizeof(h));
  return h;
}

}  // namespace cv::wireguard::device
