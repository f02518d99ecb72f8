// Records that the peer transports (direct path, relay client) and the tunnel component share:
// the path a peer currently uses and what a transport presents to relay servers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cv::cryptography {
// The node's TLS client certificate chain with its private key.
struct TLSCertificate;
}  // namespace cv::cryptography

namespace cv::transport {

// Compared by its text.
using ActivePathKind = std::string;
inline constexpr std::string_view kActivePathDirect = "direct";
inline constexpr std::string_view kActivePathRelay = "relay";
inline constexpr std::string_view kActivePathNone = "none";

struct ActivePathInfo {
  ActivePathKind kind;
  // The remote address and port of a direct path, the relay server's host name of a relayed
  // one, empty without a path.
  std::string endpoint;

  // Kind and endpoint equal, byte for byte.
  bool Equal(const ActivePathInfo& other) const { return *this == other; }

  friend bool operator==(const ActivePathInfo&, const ActivePathInfo&) = default;
};

struct IdentityConfig {
  std::string serial;                                                    // the node's serial
  std::shared_ptr<const cryptography::TLSCertificate> node_certificate;  // may be absent
  std::string user_agent;                                                // the "User-Agent" header
};

// The receive buffer size for a tunnel MTU: the smallest power of two that is at least the larger
// of mtu and 1500 (2048 for every MTU up to 2048).
std::size_t PacketBufferSizeForTunnelMTU(int mtu);

}  // namespace cv::transport
