// The configuration records of the WireGuard kernel driver for Windows: an interface record,
// then per peer a peer record directly followed by its allowed-address records, all integers
// little-endian. ConfigReader walks a buffer read from the driver (checking every record
// against the buffer's end); ConfigBuilder lays out a buffer to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/netip.h"
#include "base/result.h"

namespace cv::wireguard::ioctl {

inline constexpr std::size_t kInterfaceSize = 80;
inline constexpr std::size_t kPeerSize = 136;
inline constexpr std::size_t kAllowedIPSize = 24;
inline constexpr std::size_t kRawSockaddrInetSize = 28;

// Address families as the driver numbers them.
inline constexpr std::uint16_t kAFInet = 2;
inline constexpr std::uint16_t kAFInet6 = 23;

enum InterfaceFlag : std::uint32_t {
  kInterfaceHasPublicKey = 1,
  kInterfaceHasPrivateKey = 2,
  kInterfaceHasListenPort = 4,
  kInterfaceReplacePeers = 8,
};

enum PeerFlag : std::uint32_t {
  kPeerHasPublicKey = 1,
  kPeerHasPresharedKey = 2,
  kPeerHasPersistentKeepalive = 4,
  kPeerHasEndpoint = 8,
  kPeerHasProtocolVersion = 0x10,
  kPeerReplaceAllowedIPs = 0x20,
  kPeerRemove = 0x40,
  kPeerUpdateOnly = 0x80,
};

// ERROR_INVALID_PARAMETER: "The parameter is incorrect."
extern const base::Error ErrInvalidParameter;

using Key = std::array<std::uint8_t, 32>;

// A socket address (28 bytes): the family, the port in network byte order, then for IPv4 the
// 4-byte address and 8 zero bytes, for IPv6 the flow information, the 16-byte address and the
// scope identifier.
struct RawSockaddrInet {
  std::uint16_t family = 0;
  std::array<std::uint8_t, kRawSockaddrInetSize - 2> data{};

  // The invalid address for another family.
  base::Addr IP() const;
  std::uint16_t Port() const;
  // An IPv4 or IPv4-mapped address as family 2, another IPv6 address as family 23;
  // ErrInvalidParameter (and nothing changed) for the invalid address.
  base::Error SetIP(const base::Addr& ip, std::uint16_t port);
};

struct Interface {
  std::uint32_t flags = 0;
  std::uint16_t listen_port = 0;
  Key private_key{};
  Key public_key{};
  std::uint32_t peer_count = 0;
};

struct Peer {
  std::uint32_t flags = 0;
  std::uint32_t protocol_version = 0;
  Key public_key{};
  Key preshared_key{};
  std::uint16_t persistent_keepalive = 0;  // seconds
  RawSockaddrInet endpoint{};
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t last_handshake = 0;  // Windows file time: 100 ns since 1601-01-01 UTC; 0 none
  std::uint32_t allowed_ips_count = 0;
};

struct AllowedIP {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::uint16_t address_family = 0;
  std::uint8_t cidr = 0;
};

// Walks a buffer read from the driver. Each call fails with "ioctl: configuration buffer too
// short" when the record it asks for would pass the buffer's end; asking for an allowed address
// beyond the current peer's count fails too.
class ConfigReader {
 public:
  explicit ConfigReader(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}

  base::Result<Interface> ReadInterface() const;
  // The peer after the interface record.
  base::Result<Peer> FirstPeer();
  // The peer after the current peer and its allowed addresses.
  base::Result<Peer> NextPeer();
  // The current peer's first allowed address, and the one after the last read.
  base::Result<AllowedIP> FirstAllowedIP();
  base::Result<AllowedIP> NextAllowedIP();

 private:
  base::Result<Peer> PeerAt(std::size_t offset);
  base::Result<AllowedIP> AllowedIPAt(std::size_t offset);

  std::span<const std::uint8_t> buffer_;
  std::size_t peer_offset_ = 0;
  std::uint32_t peer_allowed_ips_ = 0;
  std::size_t allowed_ip_offset_ = 0;  // of the last allowed address read
  std::uint32_t allowed_ips_read_ = 0;
};

class ConfigBuilder {
 public:
  // Reserves room for size bytes, so that appending them allocates nothing more.
  void Preallocate(std::size_t size) { buffer_.reserve(size); }
  void AppendInterface(const ioctl::Interface& record);
  void AppendPeer(const Peer& record);
  void AppendAllowedIP(const AllowedIP& record);
  // The buffer built so far: its start and length.
  std::span<const std::uint8_t> Interface() const { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace cv::wireguard::ioctl
