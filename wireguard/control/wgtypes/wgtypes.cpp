#include "wireguard/control/wgtypes/wgtypes.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/base64.h"

namespace cv::wireguard::wgtypes {

Key Key::PublicKey() const {
  Key public_key;
  crypto_scalarmult_curve25519_base(public_key.bytes_.data(), bytes_.data());
  return public_key;
}

std::string Key::String() const { return base::Base64Encode(bytes_); }

bool Key::IsZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

base::Result<Key> NewKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyLen) return base::Errorf("wgtypes: incorrect key size: {}", bytes.size());
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes().begin());
  return key;
}

base::Result<Key> ParseKey(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  if (!bytes.ok()) {
    return base::Errorf("wgtypes: failed to parse base64-encoded key: {}", bytes.error());
  }
  auto key = NewKey(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

std::string String(DeviceType type) {
  switch (type) {
    case DeviceType::kLinuxKernel:
      return "Linux kernel";
    case DeviceType::kOpenBSDKernel:
      return "OpenBSD kernel";
    case DeviceType::kFreeBSDKernel:
      return "FreeBSD kernel";
    case DeviceType::kWindowsKernel:
      return "Windows kernel";
    case DeviceType::kUserspace:
      return "userspace";
    default:
      return "unknown";
  }
}

std::optional<int> IPNet::Ones() const {
  if (!ip.IsValid() || mask.size() * 8 != static_cast<std::size_t>(ip.BitLen())) {
    return std::nullopt;
  }
  int ones = 0;
  bool in_zeros = false;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool set = (byte >> bit) & 1;
      if (set && in_zeros) return std::nullopt;
      if (set) ++ones;
      in_zeros = in_zeros || !set;
    }
  }
  return ones;
}

std::string IPNet::String() const {
  if (std::optional<int> ones = Ones()) return fmt::format("{}/{}", ip.String(), *ones);
  std::string hex;
  for (std::uint8_t byte : mask) hex += fmt::format("{:02x}", byte);
  return fmt::format("{}/{}", ip.String(), hex);
}

std::vector<std::uint8_t> CIDRMask(int ones, int bits) {
  if (ones < 0 || bits < 0 || ones > bits || bits % 8 != 0) return {};
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(bits / 8), 0);
  for (int i = 0; i < ones; ++i) mask[static_cast<std::size_t>(i / 8)] |= 0x80 >> (i % 8);
  return mask;
}

IPNet IPNetFromPrefix(const base::Prefix& prefix) {
  const base::Prefix masked = prefix.Masked();
  return IPNet{.ip = masked.Addr(), .mask = CIDRMask(masked.Bits(), masked.Addr().BitLen())};
}

}  // namespace cv::wireguard::wgtypes
