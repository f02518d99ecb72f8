#include "pkg/platform/platpacket/packet.h"

#include <utility>

namespace cv::platpacket {

const base::Error ErrMalformedPacket = base::Error::New("malformed packet");
const base::Error ErrUnsupportedAddressFamily = base::Error::New("unsupported address family");
const base::Error ErrUnsupportedIPv6ExtensionChain =
    base::Error::New("unsupported IPv6 extension chain");

ParseError::ParseError(base::Error kind, std::string detail)
    : Kind(std::move(kind)), Detail(std::move(detail)) {}

std::string ParseError::Message() const {
  if (Detail.empty()) return Kind.Message();
  return Kind.Message() + ": " + Detail;
}

std::optional<TCPPacket> Packet::AsTCPPacket() const {
  if (Protocol != kProtocolTCP || !HasPorts) return std::nullopt;
  return TCPPacket(*this);
}

std::optional<UDPPacket> Packet::AsUDPPacket() const {
  if (Protocol != kProtocolUDP || !HasPorts) return std::nullopt;
  return UDPPacket(*this);
}

std::optional<ICMPPacket> Packet::AsICMPPacket() const {
  const bool own_family = (Protocol == kProtocolICMP && Family == kFamilyIPv4) ||
                          (Protocol == kProtocolICMPv6 && Family == kFamilyIPv6);
  if (!HasICMP || !own_family) return std::nullopt;
  return ICMPPacket(*this);
}

Packet Packet::WithoutByteSlices() const {
  Packet copy = *this;
  copy.Transport = {};
  copy.Payload = {};
  return copy;
}

bool TCPPacket::HasInvalidFlags() const {
  const bool syn = HasSYN();
  const bool fin = HasFIN();
  const bool rst = HasRST();
  return (syn && fin) || (syn && rst) || (fin && rst);
}

bool TCPPacket::IsOpeningSYN() const {
  return HasSYN() && !HasFlag(kTCPFlagFIN | kTCPFlagRST | kTCPFlagACK);
}

bool TCPPacket::IsSYNACK() const {
  return HasSYN() && HasACK() && !HasFlag(kTCPFlagFIN | kTCPFlagRST);
}

bool TCPPacket::IsPlainACK() const {
  return HasACK() && !HasFlag(kTCPFlagFIN | kTCPFlagSYN | kTCPFlagRST);
}

bool TCPPacket::IsClosedTolerance() const {
  constexpr platpacket::TCPFlags kTolerated = kTCPFlagFIN | kTCPFlagRST | kTCPFlagACK;
  return Payload.empty() && TCPFlags != 0 && (TCPFlags & ~kTolerated) == 0;
}

namespace {

// Which of the family's ICMP types a test accepts; a family and protocol that do not pair
// accept nothing.
template <std::size_t N4, std::size_t N6>
bool HasICMPType(const Packet& packet, const std::uint8_t (&ipv4)[N4],
                 const std::uint8_t (&ipv6)[N6]) {
  std::span<const std::uint8_t> types;
  if (packet.Protocol == kProtocolICMP && packet.Family == kFamilyIPv4) {
    types = ipv4;
  } else if (packet.Protocol == kProtocolICMPv6 && packet.Family == kFamilyIPv6) {
    types = ipv6;
  }
  for (std::uint8_t type : types) {
    if (packet.ICMPType == type) return true;
  }
  return false;
}

}  // namespace

bool ICMPPacket::IsEchoRequest() const { return HasICMPType(*this, {8}, {128}); }

bool ICMPPacket::IsEchoReply() const { return HasICMPType(*this, {0}, {129}); }

bool ICMPPacket::IsError() const { return HasICMPType(*this, {3, 4, 5, 11, 12}, {1, 2, 3, 4}); }

std::optional<ByteView> ICMPPacket::ErrorQuoteBytes() const {
  if (Transport.size() < 8) return std::nullopt;
  return Transport.subspan(8);
}

}  // namespace cv::platpacket
