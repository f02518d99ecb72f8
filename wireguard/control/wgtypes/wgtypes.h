// The control client's records: keys, devices and peers as read from an engine, and the
// configuration changes sent to one. Plain values, safe to copy between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "base/time.h"

namespace cv::wireguard::wgtypes {

inline constexpr std::size_t kKeyLen = 32;

class Key {
 public:
  Key() = default;  // all zeros: no key

  // The X25519 public key of this private key.
  Key PublicKey() const;
  // Standard Base64, 44 characters.
  std::string String() const;
  bool IsZero() const;

  std::span<const std::uint8_t, kKeyLen> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeyLen> bytes() { return bytes_; }

  friend bool operator==(const Key& a, const Key& b) = default;

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

// Exactly 32 bytes, else "wgtypes: incorrect key size: %d".
base::Result<Key> NewKey(std::span<const std::uint8_t> bytes);
// Standard Base64 of 32 bytes; "wgtypes: failed to parse base64-encoded key: %v" when the text
// does not decode.
base::Result<Key> ParseKey(std::string_view text);

enum class DeviceType : int {
  kUnknown = 0,
  kLinuxKernel = 1,
  kOpenBSDKernel = 2,
  kFreeBSDKernel = 3,
  kWindowsKernel = 4,
  kUserspace = 5,
};
// "Linux kernel", "OpenBSD kernel", "FreeBSD kernel", "Windows kernel", "userspace", "unknown".
std::string String(DeviceType type);

// An IP network: an address and a mask of the address's length (4 or 16 bytes).
struct IPNet {
  base::Addr ip{};
  std::vector<std::uint8_t> mask{};

  // The prefix length; none when the mask is not a run of ones followed by zeros, or its length
  // is not the address's.
  std::optional<int> Ones() const;
  // "10.0.0.0/24"; a mask that is not a prefix as hex digits ("10.0.0.0/ff00ff00").
  std::string String() const;
};

// A mask of ones leading one bits out of bits; empty when ones is outside [0, bits].
std::vector<std::uint8_t> CIDRMask(int ones, int bits);
// The network of prefix: its masked address and the mask of its length.
IPNet IPNetFromPrefix(const base::Prefix& prefix);

struct Peer {
  Key public_key{};
  Key preshared_key{};
  std::optional<base::AddrPort> endpoint{};
  base::Duration persistent_keepalive_interval{};
  base::Time last_handshake_time{};  // the zero time when there was none
  std::int64_t receive_bytes = 0;
  std::int64_t transmit_bytes = 0;
  std::vector<IPNet> allowed_ips{};
  int protocol_version = 0;
};

struct Device {
  std::string name{};
  DeviceType type = DeviceType::kUnknown;
  Key private_key{};
  Key public_key{};
  int listen_port = 0;
  int firewall_mark = 0;
  std::vector<Peer> peers{};
};

// One peer's change; none and false leave the peer's value as it is.
struct PeerConfig {
  Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<Key> preshared_key{};
  std::optional<base::AddrPort> endpoint{};
  std::optional<base::Duration> persistent_keepalive_interval{};
  bool replace_allowed_ips = false;
  std::vector<IPNet> allowed_ips{};
};

// A device's change; none and false leave the device's value as it is.
struct Config {
  std::optional<Key> private_key{};
  std::optional<int> listen_port{};
  std::optional<int> firewall_mark{};
  bool replace_peers = false;
  std::vector<PeerConfig> peers{};
};

}  // namespace cv::wireguard::wgtypes
