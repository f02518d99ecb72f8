#include "pkg/platform/platpacket/packet.h"

#include <utility>

namespace cv::platpacket {

const base::Error ErrMalformedPacket = base::Error::New("malformed packet");
const base::Error ErrUnsupportedAddressFamily = base::Error::New("unsupported address family");
const base::Error ErrUnsupportedIPv6ExtensionChain =
    base::Error::New("unsupported IPv6 extension chain");

ParseError::ParseError(base::Error kind, std::string detail)
    : kind(std::move(kind)), detail(std::move(detail)) {}

std::string ParseError::Message() const {
  if (detail.empty()) return kind.Message();
  return kind.Message() + ": " + detail;
}

std::optional<TCPPacket> Packet::AsTCPPacket() const {
  if (!HasTCPHeader()) return std::nullopt;
  return TCPPacket(*this);
}

std::optional<UDPPacket> Packet::AsUDPPacket() const {
  if (protocol != kProtocolUDP || !has_ports) return std::nullopt;
  return UDPPacket(*this);
}

std::optional<ICMPPacket> Packet::AsICMPPacket() const {
  const bool own_family = (protocol == kProtocolICMP && family == kFamilyIPv4) ||
                          (protocol == kProtocolICMPv6 && family == kFamilyIPv6);
  if (!has_icmp || !own_family) return std::nullopt;
  return ICMPPacket(*this);
}

Packet Packet::WithoutByteSlices() const {
  Packet copy = *this;
  copy.transport = {};
  copy.payload = {};
  return copy;
}

namespace {

// Which of the family's ICMP types a test accepts; a family and protocol that do not pair
// accept nothing.
template <std::size_t N4, std::size_t N6>
bool HasICMPType(const Packet& packet, const std::uint8_t (&ipv4)[N4],
                 const std::uint8_t (&ipv6)[N6]) {
  std::span<const std::uint8_t> types;
  if (packet.protocol == kProtocolICMP && packet.family == kFamilyIPv4) {
    types = ipv4;
  } else if (packet.protocol == kProtocolICMPv6 && packet.family == kFamilyIPv6) {
    types = ipv6;
  }
  for (std::uint8_t type : types) {
    if (packet.icmp_type == type) return true;
  }
  return false;
}

}  // namespace

bool ICMPPacket::IsEchoRequest() const { return HasICMPType(*this, {8}, {128}); }

bool ICMPPacket::IsEchoReply() const { return HasICMPType(*this, {0}, {129}); }

bool ICMPPacket::IsError() const { return HasICMPType(*this, {3, 4, 5, 11, 12}, {1, 2, 3, 4}); }

std::optional<ByteView> ICMPPacket::ErrorQuoteBytes() const {
  if (transport.size() < 8) return std::nullopt;
  return transport.subspan(8);
}

}  // namespace cv::platpacket
