#include "pkg/platform/platct/tuple.h"

#include <array>
#include <utility>

#include "pkg/platform/platct/errors.h"

namespace cv::platct {
namespace {

using platpacket::ByteView;
using platpacket::kFamilyIPv4;
using platpacket::kFamilyIPv6;
using platpacket::Packet;

constexpr std::uint64_t kFNVOffsetBasis = 14695981039346656037ull;
constexpr std::uint64_t kFNVPrime = 1099511628211ull;

class FNV1a {
 public:
  void Byte(std::uint8_t byte) {
    hash_ ^= byte;
    hash_ *= kFNVPrime;
  }
  void BE16(std::uint16_t value) {
    Byte(static_cast<std::uint8_t>(value >> 8));
    Byte(static_cast<std::uint8_t>(value));
  }
  // 4 bytes for IPv4, 16 for IPv6, none for an unset address; zones are not hashed.
  void Address(const base::Addr& addr) {
    if (addr.Is4()) {
      for (std::uint8_t byte : addr.As4()) Byte(byte);
    } else if (addr.Is6()) {
      for (std::uint8_t byte : addr.As16()) Byte(byte);
    }
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kFNVOffsetBasis;
};

std::uint16_t ReadBE16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

bool IsEchoType(platpacket::AddressFamily family, std::uint8_t type) {
  if (family == kFamilyIPv4) return type == 8 || type == 0;
  return type == 128 || type == 129;
}

bool IsEchoReplyType(platpacket::AddressFamily family, std::uint8_t type) {
  return family == kFamilyIPv4 ? type == 0 : type == 129;
}

// The header fields of a packet quoted inside an ICMP error.
struct QuotedPacket {
  platpacket::AddressFamily family{};
  platpacket::Protocol protocol{};
  base::Addr src{};
  base::Addr dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool has_ports = false;
  std::uint8_t icmp_type = 0;
  std::uint16_t icmp_id = 0;
  bool has_icmp_id = false;
};

// The quoted transport part: ports of TCP and UDP from the first 4 bytes, the type and identifier
// of an ICMP echo from the first 8; other protocols need nothing.
bool ReadQuotedTransport(QuotedPacket& quoted, ByteView transport) {
  const std::uint8_t protocol = quoted.protocol.Number();
  if (protocol == 6 || protocol == 17) {
    if (transport.size() < 4) return false;
    quoted.src_port = ReadBE16(transport, 0);
    quoted.dst_port = ReadBE16(transport, 2);
    quoted.has_ports = true;
    return true;
  }
  if (protocol == 1 || protocol == 58) {
    const bool own_family = (protocol == 1) == (quoted.family == kFamilyIPv4);
    if (transport.size() < 8 || !own_family) return false;
    if (!IsEchoType(quoted.family, transport[0])) return false;
    quoted.icmp_type = transport[0];
    quoted.icmp_id = ReadBE16(transport, 4);
    quoted.has_icmp_id = true;
    return true;
  }
  return true;
}

// A quote is usually cut short, so its total and payload lengths are not used: every bound is
// the end of the quoted bytes.
std::optional<QuotedPacket> ParseQuotedPacket(ByteView quote) {
  if (quote.empty()) return std::nullopt;
  QuotedPacket quoted;
  const int version = quote[0] >> 4;
  if (version == 4) {
    if (quote.size() < 20) return std::nullopt;
    const std::size_t header_length = static_cast<std::size_t>(quote[0] & 0x0F) * 4;
    if (header_length < 20 || header_length > quote.size()) return std::nullopt;
    if ((ReadBE16(quote, 6) & 0x1FFF) != 0) return std::nullopt;
    quoted.family = kFamilyIPv4;
    quoted.protocol = platpacket::Protocol(quote[9]);
    quoted.src = base::AddrFrom4({quote[12], quote[13], quote[14], quote[15]});
    quoted.dst = base::AddrFrom4({quote[16], quote[17], quote[18], quote[19]});
    if (!ReadQuotedTransport(quoted, quote.subspan(header_length))) return std::nullopt;
    return quoted;
  }
  if (version != 6 || quote.size() < 40) return std::nullopt;
  quoted.family = kFamilyIPv6;
  std::array<std::uint8_t, 16> src;
  std::array<std::uint8_t, 16> dst;
  for (std::size_t i = 0; i < 16; ++i) {
    src[i] = quote[8 + i];
    dst[i] = quote[24 + i];
  }
  quoted.src = base::AddrFrom16(src);
  quoted.dst = base::AddrFrom16(dst);
  std::uint8_t next = quote[6];
  std::size_t offset = 40;
  for (int position = 0; position < 8; ++position) {
    const std::size_t left = quote.size() - offset;
    switch (next) {
      case 0:
      case 43:
      case 60: {
        if (left < 2) return std::nullopt;
        const std::size_t length = 8 + 8 * static_cast<std::size_t>(quote[offset + 1]);
        if (length > left) return std::nullopt;
        next = quote[offset];
        offset += length;
        break;
      }
      case 44:
        if (left < 8 || (ReadBE16(quote, offset + 2) & 0xFFF8) != 0) return std::nullopt;
        next = quote[offset];
        offset += 8;
        break;
      case 50:
      case 51:
      case 59:
        return std::nullopt;
      default:
        quoted.protocol = platpacket::Protocol(next);
        if (!ReadQuotedTransport(quoted, quote.subspan(offset))) return std::nullopt;
        return quoted;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view String(Kind kind) {
  switch (kind) {
    case KindUDP:
      return "udp";
    case KindICMPEcho:
      return "icmp-echo";
    case KindNumeric:
      return "numeric";
    case KindTCP:
      return "tcp";
  }
  return "unknown";
}

Tuple Tuple::Reverse() const {
  Tuple reversed = *this;
  std::swap(reversed.src, reversed.dst);
  std::swap(reversed.src_port, reversed.dst_port);
  if (kind == KindICMPEcho) reversed.echo_reply = !echo_reply;
  return reversed;
}

std::uint16_t Tuple::SourceValue() const {
  if (kind == KindUDP || kind == KindTCP) return src_port;
  if (kind == KindICMPEcho) return icmp_id;
  return 0;
}

std::uint16_t Tuple::DestinationValue() const {
  if (kind == KindUDP || kind == KindTCP) return dst_port;
  if (kind == KindICMPEcho) return icmp_id;
  return 0;
}

std::uint64_t Tuple::Hash() const {
  FNV1a hash;
  hash.Byte(kind);
  hash.Byte(protocol.Number());
  hash.Address(src);
  hash.Address(dst);
  hash.BE16(src_port);
  hash.BE16(dst_port);
  hash.BE16(icmp_id);
  hash.Byte(echo_reply ? 1 : 0);
  return hash.value();
}

base::Result<Tuple> TupleFromPacket(const Packet& packet) {
  Tuple tuple;
  if (base::Error err = TupleFromPacket(packet, tuple)) return err;
  return tuple;
}

base::Error TupleFromPacket(const Packet& packet, Tuple& tuple) {
  if (packet.fragment_offset != 0) return ErrUnsupportedTrackingProtocol;
  // Field by field: assigning a fresh Tuple would build and move two more addresses.
  tuple.kind = Kind{};
  tuple.family = packet.family;
  tuple.protocol = packet.protocol;
  tuple.src = packet.src;
  tuple.dst = packet.dst;
  tuple.src_port = 0;
  tuple.dst_port = 0;
  tuple.icmp_id = 0;
  tuple.echo_reply = false;
  switch (packet.protocol.Number()) {
    case 6:
    case 17:
      if (!packet.has_ports) return ErrUnsupportedTrackingProtocol;
      tuple.kind = packet.protocol == platpacket::kProtocolTCP ? KindTCP : KindUDP;
      tuple.src_port = packet.src_port;
      tuple.dst_port = packet.dst_port;
      return {};
    case 1:
    case 58: {
      const std::optional<platpacket::ICMPPacket> icmp = packet.AsICMPPacket();
      if (!icmp || !icmp->IsEcho() || !packet.has_icmp_id) return ErrUnsupportedTrackingProtocol;
      tuple.kind = KindICMPEcho;
      tuple.icmp_id = packet.icmp_id;
      tuple.echo_reply = icmp->IsEchoReply();
      return {};
    }
    default:
      tuple.kind = KindNumeric;
      return {};
  }
}

bool IsICMPError(const Packet& packet) {
  const std::optional<platpacket::ICMPPacket> icmp = packet.AsICMPPacket();
  return icmp && icmp->IsError();
}

std::optional<Tuple> RelatedTuple(const Packet& packet) {
  if (!IsICMPError(packet) || packet.transport.size() < 8) return std::nullopt;
  const std::optional<QuotedPacket> quoted = ParseQuotedPacket(packet.transport.subspan(8));
  if (!quoted || quoted->family != packet.family || quoted->src != packet.dst) {
    return std::nullopt;
  }
  Tuple tuple{.family = quoted->family,
              .protocol = quoted->protocol,
              .src = quoted->src,
              .dst = quoted->dst};
  const std::uint8_t protocol = quoted->protocol.Number();
  if ((protocol == 6 || protocol == 17) && quoted->has_ports) {
    tuple.kind = protocol == 6 ? KindTCP : KindUDP;
    tuple.src_port = quoted->src_port;
    tuple.dst_port = quoted->dst_port;
    return tuple;
  }
  if (quoted->has_icmp_id) {
    tuple.kind = KindICMPEcho;
    tuple.icmp_id = quoted->icmp_id;
    tuple.echo_reply = IsEchoReplyType(quoted->family, quoted->icmp_type);
    return tuple;
  }
  if (quoted->protocol.IsNumeric()) {
    tuple.kind = KindNumeric;
    return tuple;
  }
  return std::nullopt;
}

}  // namespace cv::platct
