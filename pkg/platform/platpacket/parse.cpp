// ParsePacket: every offset is compared with the bytes present (IPv4) or with the end that the
// IPv6 payload length gives before it is read.
#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "pkg/platform/platpacket/packet.h"

namespace cv::platpacket {
namespace {

constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kIPv6Header = 40;
constexpr std::size_t kTCPMinHeader = 20;
constexpr std::size_t kUDPHeader = 8;
constexpr std::size_t kICMPHeader = 4;
constexpr std::size_t kICMPEchoHeader = 8;
constexpr std::size_t kIPv6FragmentHeader = 8;
// The upper-layer header counts as one position.
constexpr int kMaxIPv6ChainPositions = 8;

constexpr std::uint8_t kIPv6HopByHop = 0;
constexpr std::uint8_t kIPv6Routing = 43;
constexpr std::uint8_t kIPv6Fragment = 44;
constexpr std::uint8_t kIPv6ESP = 50;
constexpr std::uint8_t kIPv6AH = 51;
constexpr std::uint8_t kIPv6NoNextHeader = 59;
constexpr std::uint8_t kIPv6DestinationOptions = 60;

std::uint16_t ReadBE16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

template <class... Args>
base::Error Fail(const base::Error& kind, fmt::format_string<Args...> format, Args&&... args) {
  return base::Error::From(
      std::make_shared<ParseError>(kind, fmt::format(format, std::forward<Args>(args)...)));
}

base::Error ReadTCP(Packet& packet) {
  const ByteView t = packet.transport;
  if (t.size() < kTCPMinHeader) {
    return Fail(ErrMalformedPacket, "short tcp header: {} bytes", t.size());
  }
  const std::size_t header_length = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (header_length < kTCPMinHeader) {
    return Fail(ErrMalformedPacket, "invalid tcp header length: {} bytes", header_length);
  }
  if (header_length > t.size()) {
    return Fail(ErrMalformedPacket, "tcp header length exceeds transport length: {} > {}",
                header_length, t.size());
  }
  packet.src_port = ReadBE16(t, 0);
  packet.dst_port = ReadBE16(t, 2);
  packet.has_ports = true;
  packet.tcp_flags = t[13];
  packet.payload = t.subspan(header_length);
  return {};
}

base::Error ReadUDP(Packet& packet) {
  const ByteView t = packet.transport;
  if (t.size() < kUDPHeader) {
    return Fail(ErrMalformedPacket, "short udp header: {} bytes", t.size());
  }
  const std::size_t udp_length = ReadBE16(t, 4);
  if (udp_length < kUDPHeader) {
    return Fail(ErrMalformedPacket, "invalid udp length: {} bytes", udp_length);
  }
  if (udp_length > t.size()) {
    return Fail(ErrMalformedPacket, "udp length exceeds transport length: {} > {}", udp_length,
                t.size());
  }
  packet.src_port = ReadBE16(t, 0);
  packet.dst_port = ReadBE16(t, 2);
  packet.has_ports = true;
  packet.transport = t.first(udp_length);
  packet.payload = t.subspan(kUDPHeader, udp_length - kUDPHeader);
  return {};
}

base::Error ReadICMP(Packet& packet) {
  const ByteView t = packet.transport;
  if (t.size() < kICMPHeader) {
    return Fail(ErrMalformedPacket, "short icmp header: {} bytes", t.size());
  }
  packet.icmp_type = t[0];
  packet.icmp_code = t[1];
  packet.has_icmp = true;
  packet.payload = t.subspan(kICMPHeader);
  const bool echo = packet.family == kFamilyIPv4
                        ? (packet.icmp_type == 8 || packet.icmp_type == 0)
                        : (packet.icmp_type == 128 || packet.icmp_type == 129);
  if (echo && t.size() >= kICMPEchoHeader) {
    packet.icmp_id = ReadBE16(t, 4);
    packet.has_icmp_id = true;
    packet.payload = t.subspan(kICMPEchoHeader);
  }
  return {};
}

// Reads the transport header that the protocol and family call for; others stay unread.
base::Error ReadTransport(Packet& packet) {
  switch (packet.protocol.Number()) {
    case 6:
      return ReadTCP(packet);
    case 17:
      return ReadUDP(packet);
    case 1:
      if (packet.family == kFamilyIPv4) return ReadICMP(packet);
      return {};
    case 58:
      if (packet.family == kFamilyIPv6) return ReadICMP(packet);
      return {};
    default:
      return {};
  }
}

// Fills a fresh packet.
base::Error ParseIPv4(ByteView raw, Packet& packet) {
  const std::size_t length = raw.size();
  if (length < kIPv4MinHeader) {
    return Fail(ErrMalformedPacket, "short ipv4 header: {} bytes", length);
  }
  const std::size_t header_length = static_cast<std::size_t>(raw[0] & 0x0F) * 4;
  if (header_length < kIPv4MinHeader) {
    return Fail(ErrMalformedPacket, "invalid ipv4 header length: {} bytes", header_length);
  }
  if (length < header_length) {
    return Fail(ErrMalformedPacket, "ipv4 header length exceeds packet length: {} > {}",
                header_length, length);
  }
  const std::size_t total_length = ReadBE16(raw, 2);
  if (total_length < header_length) {
    return Fail(ErrMalformedPacket, "ipv4 total length is shorter than header: {} < {}",
                total_length, header_length);
  }
  if (length < total_length) {
    return Fail(ErrMalformedPacket, "ipv4 total length exceeds packet length: {} > {}",
                total_length, length);
  }

  packet.family = kFamilyIPv4;
  packet.src = base::AddrFrom4({raw[12], raw[13], raw[14], raw[15]});
  packet.dst = base::AddrFrom4({raw[16], raw[17], raw[18], raw[19]});
  packet.protocol = platpacket::Protocol(raw[9]);
  const std::uint16_t fragment = ReadBE16(raw, 6);
  packet.fragment_offset = static_cast<std::uint32_t>(fragment & 0x1FFF) * 8;
  packet.fragmented = packet.fragment_offset != 0 || (fragment & 0x2000) != 0;
  packet.transport = raw.subspan(header_length, total_length - header_length);
  // A later fragment carries no transport header.
  if (packet.fragment_offset != 0) return {};
  return ReadTransport(packet);
}

base::Addr IPv6Address(ByteView raw, std::size_t offset) {
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = raw[offset + i];
  return base::AddrFrom16(bytes);
}

// Fills a fresh packet.
base::Error ParseIPv6(ByteView raw, Packet& packet) {
  const std::size_t length = raw.size();
  if (length < kIPv6Header) {
    return Fail(ErrMalformedPacket, "short ipv6 header: {} bytes", length);
  }
  const std::size_t end = kIPv6Header + ReadBE16(raw, 4);
  if (length < end) {
    return Fail(ErrMalformedPacket, "ipv6 payload length exceeds packet length: {} > {}", end,
                length);
  }

  packet.family = kFamilyIPv6;
  packet.src = IPv6Address(raw, 8);
  packet.dst = IPv6Address(raw, 24);
  std::uint8_t next = raw[6];
  std::size_t offset = kIPv6Header;
  for (int position = 0; position < kMaxIPv6ChainPositions; ++position) {
    switch (next) {
      case kIPv6HopByHop:
      case kIPv6Routing:
      case kIPv6DestinationOptions: {
        if (end - offset < 2) return Fail(ErrMalformedPacket, "short ipv6 extension header");
        const std::size_t header_length = 8 + 8 * static_cast<std::size_t>(raw[offset + 1]);
        if (header_length > end - offset) {
          return Fail(ErrMalformedPacket, "ipv6 extension header exceeds packet length");
        }
        next = raw[offset];
        offset += header_length;
        break;
      }
      case kIPv6Fragment: {
        if (end - offset < kIPv6FragmentHeader) {
          return Fail(ErrMalformedPacket, "short ipv6 fragment header");
        }
        packet.fragmented = true;
        packet.fragment_offset = ReadBE16(raw, offset + 2) & 0xFFF8;
        next = raw[offset];
        offset += kIPv6FragmentHeader;
        if (packet.fragment_offset != 0) {
          packet.protocol = platpacket::Protocol(next);
          packet.transport = raw.subspan(offset, end - offset);
          return {};
        }
        break;
      }
      case kIPv6ESP:
      case kIPv6AH:
        return Fail(ErrUnsupportedIPv6ExtensionChain, "ipv6 extension chain contains protocol {}",
                    static_cast<int>(next));
      case kIPv6NoNextHeader:
        packet.protocol = platpacket::Protocol(next);
        return {};
      default:
        packet.protocol = platpacket::Protocol(next);
        packet.transport = raw.subspan(offset, end - offset);
        return ReadTransport(packet);
    }
  }
  return Fail(ErrUnsupportedIPv6ExtensionChain, "too many ipv6 extension headers");
}

}  // namespace

base::Result<Packet> ParsePacket(ByteView raw) {
  if (raw.empty()) return Fail(ErrMalformedPacket, "empty packet");
  const int version = raw[0] >> 4;
  if (version != 4 && version != 6) {
    return Fail(ErrUnsupportedAddressFamily, "ip version {}", version);
  }
  // Parsed in place and returned by name: a Packet costs more to move than to fill.
  base::Result<Packet> out{Packet()};
  if (base::Error err = version == 4 ? ParseIPv4(raw, *out) : ParseIPv6(raw, *out)) {
    out = std::move(err);
  }
  return out;
}

}  // namespace cv::platpacket
