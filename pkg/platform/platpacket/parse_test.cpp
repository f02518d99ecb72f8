#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::platpacket {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Echo;
using testing::ICMP;
using testing::IPv4;
using testing::IPv4Options;
using testing::IPv6;
using testing::IPv6Extension;
using testing::IPv6Fragment;
using testing::TCP;
using testing::Truncated;
using testing::UDP;

constexpr std::string_view kA4 = "10.0.0.1";
constexpr std::string_view kB4 = "10.0.0.2";
constexpr std::string_view kA6 = "fd00::1";
constexpr std::string_view kB6 = "fd00::2";

Bytes Repeat(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// The fields a case checks; the byte views are given as offsets into the raw packet, so the test
// also proves that they point into the caller's buffer.
struct Want {
  AddressFamily family{};
  std::uint8_t protocol = 0;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool has_ports = false;
  bool has_icmp = false;
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
  bool has_icmp_id = false;
  std::uint16_t icmp_id = 0;
  TCPFlags tcp_flags = 0;
  bool fragmented = false;
  std::uint32_t fragment_offset = 0;
  std::size_t transport_offset = 0;
  std::size_t transport_size = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
};

TEST(ParsePacketTest, Accepts) {
  struct Case {
    std::string name;
    Bytes raw;
    Want want;
  };
  const Case cases[] = {
      {"ipv4 tcp syn with data",
       IPv4(kA4, kB4, 6, TCP(1234, 443, kTCPFlagSYN, {1, 2, 3})),
       {.family = kFamilyIPv4,
        .protocol = 6,
        .src_port = 1234,
        .dst_port = 443,
        .has_ports = true,
        .tcp_flags = kTCPFlagSYN,
        .transport_offset = 20,
        .transport_size = 23,
        .payload_offset = 40,
        .payload_size = 3}},
      {"ipv4 tcp options are skipped",
       IPv4(kA4, kB4, 6, TCP(1, 2, kTCPFlagACK, {7}, {2, 4, 5, 0xB4})),
       {.family = kFamilyIPv4,
        .protocol = 6,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .tcp_flags = kTCPFlagACK,
        .transport_offset = 20,
        .transport_size = 25,
        .payload_offset = 44,
        .payload_size = 1}},
      {"ipv4 header option word is skipped",
       IPv4(kA4, kB4, 17, UDP(53, 5353, {1}), {.options = {1, 1, 1, 0}}),
       {.family = kFamilyIPv4,
        .protocol = 17,
        .src_port = 53,
        .dst_port = 5353,
        .has_ports = true,
        .transport_offset = 24,
        .transport_size = 9,
        .payload_offset = 32,
        .payload_size = 1}},
      {"ipv4 bytes behind the total length are ignored",
       Concat({IPv4(kA4, kB4, 17, UDP(1, 2, {9, 9})), {0xAA, 0xBB, 0xCC}}),
       {.family = kFamilyIPv4,
        .protocol = 17,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .transport_offset = 20,
        .transport_size = 10,
        .payload_offset = 28,
        .payload_size = 2}},
      {"ipv4 bare header of another protocol",
       IPv4(kA4, kB4, 47, {}),
       {.family = kFamilyIPv4, .protocol = 47, .transport_offset = 20}},
      {"ipv4 first fragment reads ports",
       IPv4(kA4, kB4, 17, UDP(1, 2, {5}), {.fragment = 0x2000}),
       {.family = kFamilyIPv4,
        .protocol = 17,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .fragmented = true,
        .transport_offset = 20,
        .transport_size = 9,
        .payload_offset = 28,
        .payload_size = 1}},
      {"ipv4 later fragment carries no transport header",
       IPv4(kA4, kB4, 6, Repeat(5, 0xFF), {.fragment = 185}),
       {.family = kFamilyIPv4,
        .protocol = 6,
        .fragmented = true,
        .fragment_offset = 1480,
        .transport_offset = 20,
        .transport_size = 5}},
      {"udp length 8 has an empty payload",
       IPv4(kA4, kB4, 17, UDP(1, 2)),
       {.family = kFamilyIPv4,
        .protocol = 17,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .transport_offset = 20,
        .transport_size = 8,
        .payload_offset = 28}},
      {"udp length cuts the transport",
       IPv4(kA4, kB4, 17, Concat({Truncated(UDP(1, 2, {1, 2}), 10), {3, 4, 5, 6}})),
       {.family = kFamilyIPv4,
        .protocol = 17,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .transport_offset = 20,
        .transport_size = 10,
        .payload_offset = 28,
        .payload_size = 2}},
      {"icmp echo request",
       IPv4(kA4, kB4, 1, Echo(8, 0x1234, 1, {1, 2})),
       {.family = kFamilyIPv4,
        .protocol = 1,
        .has_icmp = true,
        .icmp_type = 8,
        .has_icmp_id = true,
        .icmp_id = 0x1234,
        .transport_offset = 20,
        .transport_size = 10,
        .payload_offset = 28,
        .payload_size = 2}},
      {"icmp echo of 6 bytes has no identifier",
       IPv4(kA4, kB4, 1, Truncated(Echo(8, 7), 6)),
       {.family = kFamilyIPv4,
        .protocol = 1,
        .has_icmp = true,
        .icmp_type = 8,
        .transport_offset = 20,
        .transport_size = 6,
        .payload_offset = 24,
        .payload_size = 2}},
      {"icmp port unreachable",
       IPv4(kA4, kB4, 1, ICMP(3, 3, Repeat(28, 0))),
       {.family = kFamilyIPv4,
        .protocol = 1,
        .has_icmp = true,
        .icmp_type = 3,
        .icmp_code = 3,
        .transport_offset = 20,
        .transport_size = 36,
        .payload_offset = 24,
        .payload_size = 32}},
      {"ipv4 carrying icmpv6 is left unread",
       IPv4(kA4, kB4, 58, Echo(128, 1)),
       {.family = kFamilyIPv4, .protocol = 58, .transport_offset = 20, .transport_size = 8}},
      {"ipv6 udp",
       IPv6(kA6, kB6, 17, UDP(1000, 53, {1, 2, 3})),
       {.family = kFamilyIPv6,
        .protocol = 17,
        .src_port = 1000,
        .dst_port = 53,
        .has_ports = true,
        .transport_offset = 40,
        .transport_size = 11,
        .payload_offset = 48,
        .payload_size = 3}},
      {"ipv6 bytes behind the payload length are ignored",
       Concat({IPv6(kA6, kB6, 6, TCP(1, 2, kTCPFlagACK)), {0xEE, 0xEE}}),
       {.family = kFamilyIPv6,
        .protocol = 6,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .tcp_flags = kTCPFlagACK,
        .transport_offset = 40,
        .transport_size = 20,
        .payload_offset = 60}},
      {"ipv6 first fragment reads ports",
       IPv6(kA6, kB6, 44, Concat({IPv6Fragment(17, 0, true), UDP(1, 2)})),
       {.family = kFamilyIPv6,
        .protocol = 17,
        .src_port = 1,
        .dst_port = 2,
        .has_ports = true,
        .fragmented = true,
        .transport_offset = 48,
        .transport_size = 8,
        .payload_offset = 56}},
      {"ipv6 later fragment",
       IPv6(kA6, kB6, 44, Concat({IPv6Fragment(17, 1480, false), Repeat(3, 0xFF)})),
       {.family = kFamilyIPv6,
        .protocol = 17,
        .fragmented = true,
        .fragment_offset = 1480,
        .transport_offset = 48,
        .transport_size = 3}},
      {"ipv6 seven destination options before tcp",
       IPv6(kA6, kB6, 60,
            Concat({IPv6Extension(60), IPv6Extension(60), IPv6Extension(60), IPv6Extension(60),
                    IPv6Extension(60), IPv6Extension(60), IPv6Extension(6),
                    TCP(5, 6, kTCPFlagSYN)})),
       {.family = kFamilyIPv6,
        .protocol = 6,
        .src_port = 5,
        .dst_port = 6,
        .has_ports = true,
        .tcp_flags = kTCPFlagSYN,
        .transport_offset = 96,
        .transport_size = 20,
        .payload_offset = 116}},
      {"ipv6 hop-by-hop and routing headers of several words",
       IPv6(kA6, kB6, 0, Concat({IPv6Extension(43, 1), IPv6Extension(17, 2), UDP(7, 8)})),
       {.family = kFamilyIPv6,
        .protocol = 17,
        .src_port = 7,
        .dst_port = 8,
        .has_ports = true,
        .transport_offset = 80,
        .transport_size = 8,
        .payload_offset = 88}},
      {"ipv6 no next header",
       IPv6(kA6, kB6, 60, Concat({IPv6Extension(59), Repeat(4, 0)})),
       {.family = kFamilyIPv6, .protocol = 59}},
      {"ipv6 carrying icmp is left unread",
       IPv6(kA6, kB6, 1, Echo(8, 1)),
       {.family = kFamilyIPv6, .protocol = 1, .transport_offset = 40, .transport_size = 8}},
      {"icmpv6 echo reply",
       IPv6(kA6, kB6, 58, Echo(129, 0xBEEF)),
       {.family = kFamilyIPv6,
        .protocol = 58,
        .has_icmp = true,
        .icmp_type = 129,
        .has_icmp_id = true,
        .icmp_id = 0xBEEF,
        .transport_offset = 40,
        .transport_size = 8,
        .payload_offset = 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Packet> got = ParsePacket(c.raw);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const Want& w = c.want;
    EXPECT_EQ(got->family, w.family);
    EXPECT_EQ(got->protocol.Number(), w.protocol);
    EXPECT_EQ(got->src_port, w.src_port);
    EXPECT_EQ(got->dst_port, w.dst_port);
    EXPECT_EQ(got->has_ports, w.has_ports);
    EXPECT_EQ(got->has_icmp, w.has_icmp);
    EXPECT_EQ(got->icmp_type, w.icmp_type);
    EXPECT_EQ(got->icmp_code, w.icmp_code);
    EXPECT_EQ(got->has_icmp_id, w.has_icmp_id);
    EXPECT_EQ(got->icmp_id, w.icmp_id);
    EXPECT_EQ(got->tcp_flags, w.tcp_flags);
    EXPECT_EQ(got->fragmented, w.fragmented);
    EXPECT_EQ(got->fragment_offset, w.fragment_offset);
    EXPECT_EQ(got->transport.size(), w.transport_size);
    if (w.transport_size > 0) {
      EXPECT_EQ(got->transport.data(), c.raw.data() + w.transport_offset);
    }
    EXPECT_EQ(got->payload.size(), w.payload_size);
    if (w.payload_size > 0) {
      EXPECT_EQ(got->payload.data(), c.raw.data() + w.payload_offset);
    }
    const bool ipv4 = w.family == kFamilyIPv4;
    EXPECT_EQ(got->src, base::MustParseAddr(ipv4 ? kA4 : kA6));
    EXPECT_EQ(got->dst, base::MustParseAddr(ipv4 ? kB4 : kB6));
    EXPECT_EQ(got->src.Is4(), ipv4);
  }
}

Bytes WithByte(Bytes bytes, std::size_t offset, std::uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

Bytes TCPWithDataOffset(std::uint8_t words) {
  return WithByte(TCP(1, 2, 0), 12, static_cast<std::uint8_t>(words << 4));
}

TEST(ParsePacketTest, Rejects) {
  struct Case {
    std::string name;
    Bytes raw;
    const base::Error& kind;
    std::string message;
  };
  const Bytes udp_length_7 = [] {
    Bytes udp = UDP(1, 2);
    testing::PutBE16(udp, 4, 7);
    return udp;
  }();
  const Bytes udp_length_20 = [] {
    Bytes udp = UDP(1, 2);
    testing::PutBE16(udp, 4, 20);
    return udp;
  }();
  const Bytes ipv6_claims_20_more = [] {
    Bytes raw = IPv6(kA6, kB6, 17, UDP(1, 2));
    testing::PutBE16(raw, 4, 28);
    return raw;
  }();
  const Case cases[] = {
      {"empty", {}, ErrMalformedPacket, "malformed packet: empty packet"},
      {"version 5",
       {0x50, 0, 0, 0},
       ErrUnsupportedAddressFamily,
       "unsupported address family: ip version 5"},
      {"version 0", Bytes(40, 0), ErrUnsupportedAddressFamily,
       "unsupported address family: ip version 0"},
      {"ipv4 of 19 bytes", Truncated(IPv4(kA4, kB4, 6, {}), 19), ErrMalformedPacket,
       "malformed packet: short ipv4 header: 19 bytes"},
      {"ipv4 header length 16", WithByte(IPv4(kA4, kB4, 6, {}), 0, 0x44), ErrMalformedPacket,
       "malformed packet: invalid ipv4 header length: 16 bytes"},
      {"ipv4 header length beyond the packet", WithByte(IPv4(kA4, kB4, 47, Bytes(20, 0)), 0, 0x4F),
       ErrMalformedPacket, "malformed packet: ipv4 header length exceeds packet length: 60 > 40"},
      {"ipv4 total length below the header", IPv4(kA4, kB4, 47, {}, {.total_length = 10}),
       ErrMalformedPacket, "malformed packet: ipv4 total length is shorter than header: 10 < 20"},
      {"ipv4 total length beyond the packet", IPv4(kA4, kB4, 17, UDP(1, 2), {.total_length = 100}),
       ErrMalformedPacket, "malformed packet: ipv4 total length exceeds packet length: 100 > 28"},
      {"ipv4 tcp without a header", IPv4(kA4, kB4, 6, {}), ErrMalformedPacket,
       "malformed packet: short tcp header: 0 bytes"},
      {"tcp of 12 bytes", IPv4(kA4, kB4, 6, Truncated(TCP(1, 2, 0), 12)), ErrMalformedPacket,
       "malformed packet: short tcp header: 12 bytes"},
      {"tcp data offset 4", IPv4(kA4, kB4, 6, TCPWithDataOffset(4)), ErrMalformedPacket,
       "malformed packet: invalid tcp header length: 16 bytes"},
      {"tcp data offset beyond the transport", IPv4(kA4, kB4, 6, TCPWithDataOffset(15)),
       ErrMalformedPacket, "malformed packet: tcp header length exceeds transport length: 60 > 20"},
      {"truncated first fragment",
       IPv4(kA4, kB4, 6, Truncated(TCP(1, 2, 0), 10), {.fragment = 0x2000}), ErrMalformedPacket,
       "malformed packet: short tcp header: 10 bytes"},
      {"udp of 7 bytes", IPv4(kA4, kB4, 17, Truncated(UDP(1, 2), 7)), ErrMalformedPacket,
       "malformed packet: short udp header: 7 bytes"},
      {"udp length 7", IPv4(kA4, kB4, 17, udp_length_7), ErrMalformedPacket,
       "malformed packet: invalid udp length: 7 bytes"},
      {"udp length beyond the transport", IPv4(kA4, kB4, 17, udp_length_20), ErrMalformedPacket,
       "malformed packet: udp length exceeds transport length: 20 > 8"},
      {"icmp of 3 bytes", IPv4(kA4, kB4, 1, {8, 0, 0}), ErrMalformedPacket,
       "malformed packet: short icmp header: 3 bytes"},
      {"ipv6 of 39 bytes", Truncated(IPv6(kA6, kB6, 59, {}), 39), ErrMalformedPacket,
       "malformed packet: short ipv6 header: 39 bytes"},
      {"ipv6 payload length beyond the packet", ipv6_claims_20_more, ErrMalformedPacket,
       "malformed packet: ipv6 payload length exceeds packet length: 68 > 48"},
      {"ipv6 extension header of one byte", IPv6(kA6, kB6, 60, {6}), ErrMalformedPacket,
       "malformed packet: short ipv6 extension header"},
      {"ipv6 extension header beyond the end",
       IPv6(kA6, kB6, 0, Truncated(IPv6Extension(6, 1), 12)), ErrMalformedPacket,
       "malformed packet: ipv6 extension header exceeds packet length"},
      {"ipv6 fragment header of 7 bytes",
       IPv6(kA6, kB6, 44, Truncated(IPv6Fragment(17, 0, true), 7)), ErrMalformedPacket,
       "malformed packet: short ipv6 fragment header"},
      {"ipv6 esp", IPv6(kA6, kB6, 50, Bytes(16, 0)), ErrUnsupportedIPv6ExtensionChain,
       "unsupported IPv6 extension chain: ipv6 extension chain contains protocol 50"},
      {"ipv6 ah behind hop-by-hop", IPv6(kA6, kB6, 0, Concat({IPv6Extension(51), Bytes(16, 0)})),
       ErrUnsupportedIPv6ExtensionChain,
       "unsupported IPv6 extension chain: ipv6 extension chain contains protocol 51"},
      {"ipv6 eight destination options before tcp",
       IPv6(kA6, kB6, 60,
            Concat({IPv6Extension(60), IPv6Extension(60), IPv6Extension(60), IPv6Extension(60),
                    IPv6Extension(60), IPv6Extension(60), IPv6Extension(60), IPv6Extension(6),
                    TCP(5, 6, kTCPFlagSYN)})),
       ErrUnsupportedIPv6ExtensionChain,
       "unsupported IPv6 extension chain: too many ipv6 extension headers"},
      {"ipv6 truncated udp", IPv6(kA6, kB6, 17, {1, 2, 3, 4}), ErrMalformedPacket,
       "malformed packet: short udp header: 4 bytes"},
      {"icmpv6 of 2 bytes", IPv6(kA6, kB6, 58, {128, 0}), ErrMalformedPacket,
       "malformed packet: short icmp header: 2 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Packet> got = ParsePacket(c.raw);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.kind));
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_NE(got.error().As<ParseError>(), nullptr);
  }
}

TEST(ParsePacketTest, ParseErrorWithoutDetailIsTheKindAlone) {
  EXPECT_EQ(ParseError(ErrMalformedPacket, "").Message(), "malformed packet");
  EXPECT_EQ(ParseError(ErrMalformedPacket, "x").Message(), "malformed packet: x");
}

// Every prefix of well-formed packets, each in a buffer of exactly its size, so that the address
// sanitizer catches any read past the end; results are either a parse or a ParseError, and views
// stay inside the buffer.
TEST(ParsePacketTest, PrefixesNeverReadPastTheBuffer) {
  const Bytes packets[] = {
      IPv4(kA4, kB4, 6, TCP(1, 2, kTCPFlagSYN, {1, 2, 3}, {2, 4, 5, 0xB4})),
      IPv4(kA4, kB4, 17, UDP(1, 2, {1}), {.options = {1, 1, 1, 0}}),
      IPv4(kA4, kB4, 1, ICMP(3, 3, IPv4(kB4, kA4, 17, UDP(3, 4)))),
      IPv6(kA6, kB6, 0,
           Concat({IPv6Extension(44, 1), IPv6Fragment(60, 0, true), IPv6Extension(58),
                   Echo(128, 9, 1, {1, 2})})),
  };
  for (const Bytes& packet : packets) {
    for (std::size_t size = 0; size <= packet.size(); ++size) {
      auto buffer = std::make_unique<std::uint8_t[]>(size);
      if (size > 0) std::memcpy(buffer.get(), packet.data(), size);
      // Keep the length fields consistent with the prefix for half of the runs, so the readers
      // behind the IP header run on short transports too.
      for (bool fix_lengths : {false, true}) {
        if (fix_lengths && size >= 6) {
          const bool ipv4 = (buffer[0] >> 4) == 4;
          const std::size_t value = ipv4 ? size : (size >= 40 ? size - 40 : 0);
          buffer[ipv4 ? 2 : 4] = static_cast<std::uint8_t>(value >> 8);
          buffer[ipv4 ? 3 : 5] = static_cast<std::uint8_t>(value);
        }
        const ByteView raw(buffer.get(), size);
        base::Result<Packet> got = ParsePacket(raw);
        if (!got.ok()) {
          EXPECT_NE(got.error().As<ParseError>(), nullptr);
          continue;
        }
        for (ByteView view : {got->transport, got->payload}) {
          if (view.empty()) continue;
          EXPECT_GE(view.data(), raw.data());
          EXPECT_LE(view.data() + view.size(), raw.data() + raw.size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace cv::platpacket
