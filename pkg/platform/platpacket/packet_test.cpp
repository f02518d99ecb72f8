#include "pkg/platform/platpacket/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::platpacket {
namespace {

using testing::Bytes;
using testing::Echo;
using testing::ICMP;
using testing::IPv4;
using testing::IPv6;
using testing::TCP;
using testing::UDP;

Packet MustParse(const Bytes& raw) {
  base::Result<Packet> packet = ParsePacket(raw);
  EXPECT_TRUE(packet.ok()) << packet.error().Message();
  return packet.ok() ? *packet : Packet{};
}

TEST(PacketTest, Conversions) {
  struct Case {
    std::string name;
    Bytes raw;
    bool tcp;
    bool udp;
    bool icmp;
  };
  const Case cases[] = {
      {"tcp", IPv4("10.0.0.1", "10.0.0.2", 6, TCP(1, 2, kTCPFlagSYN)), true, false, false},
      {"udp", IPv6("fd00::1", "fd00::2", 17, UDP(1, 2)), false, true, false},
      {"icmp", IPv4("10.0.0.1", "10.0.0.2", 1, Echo(8, 1)), false, false, true},
      {"icmpv6", IPv6("fd00::1", "fd00::2", 58, Echo(128, 1)), false, false, true},
      {"icmp inside ipv6", IPv6("fd00::1", "fd00::2", 1, Echo(8, 1)), false, false, false},
      {"icmpv6 inside ipv4", IPv4("10.0.0.1", "10.0.0.2", 58, Echo(128, 1)), false, false, false},
      {"later tcp fragment", IPv4("10.0.0.1", "10.0.0.2", 6, TCP(1, 2, 0), {.fragment = 100}),
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Packet packet = MustParse(c.raw);
    EXPECT_EQ(packet.AsTCPPacket().has_value(), c.tcp);
    EXPECT_EQ(packet.AsUDPPacket().has_value(), c.udp);
    EXPECT_EQ(packet.AsICMPPacket().has_value(), c.icmp);
  }
}

TEST(PacketTest, ViewsKeepTheFieldsAndTheBuffer) {
  const Bytes raw = IPv4("10.0.0.1", "10.0.0.2", 6, TCP(1000, 443, kTCPFlagSYN, {1, 2}));
  const Packet packet = MustParse(raw);
  const std::optional<TCPPacket> tcp = packet.AsTCPPacket();
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->dst_port, 443);
  EXPECT_EQ(tcp->payload.data(), raw.data() + 40);
  EXPECT_TRUE(tcp->AsTCPPacket().has_value());
  EXPECT_FALSE(tcp->AsUDPPacket().has_value());

  const Packet bare = packet.WithoutByteSlices();
  EXPECT_TRUE(bare.transport.empty());
  EXPECT_TRUE(bare.payload.empty());
  EXPECT_EQ(bare.src, packet.src);
  EXPECT_EQ(bare.dst_port, 443);
  EXPECT_EQ(bare.tcp_flags, kTCPFlagSYN);
  EXPECT_TRUE(bare.AsTCPPacket().has_value());
}

TEST(PacketTest, TCPFlagTests) {
  constexpr TCPFlags F = kTCPFlagFIN, S = kTCPFlagSYN, R = kTCPFlagRST, A = kTCPFlagACK,
                     P = kTCPFlagPSH, U = kTCPFlagURG, E = kTCPFlagECE, C = kTCPFlagCWR;
  struct Case {
    std::string name;
    TCPFlags flags;
    bool data;
    bool invalid;
    bool opening_syn;
    bool syn_ack;
    bool plain_ack;
    bool closed_tolerance;
  };
  const Case cases[] = {
      {"no flags", 0, false, false, false, false, false, false},
      {"syn", S, false, false, true, false, false, false},
      {"syn with ece and cwr", S | E | C, false, false, true, false, false, false},
      {"syn ack", S | A, false, false, false, true, false, false},
      {"ack", A, false, false, false, false, true, true},
      {"ack psh with data", A | P, true, false, false, false, true, false},
      {"ack urg", A | U, false, false, false, false, true, false},
      {"fin ack", F | A, false, false, false, false, false, true},
      {"fin ack with data", F | A, true, false, false, false, false, false},
      {"rst", R, false, false, false, false, false, true},
      {"syn fin", S | F, false, true, false, false, false, false},
      {"syn rst", S | R, false, true, false, false, false, false},
      {"fin rst", F | R, false, true, false, false, false, true},
      {"syn ack rst", S | A | R, false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw =
        IPv4("10.0.0.1", "10.0.0.2", 6, TCP(1, 2, c.flags, c.data ? Bytes{1} : Bytes{}));
    const std::optional<TCPPacket> tcp = MustParse(raw).AsTCPPacket();
    ASSERT_TRUE(tcp.has_value());
    EXPECT_EQ(tcp->HasInvalidFlags(), c.invalid);
    EXPECT_EQ(tcp->IsOpeningSYN(), c.opening_syn);
    EXPECT_EQ(tcp->IsSYNACK(), c.syn_ack);
    EXPECT_EQ(tcp->IsPlainACK(), c.plain_ack);
    EXPECT_EQ(tcp->IsClosedTolerance(), c.closed_tolerance);
    EXPECT_EQ(tcp->HasSYN(), (c.flags & S) != 0);
    EXPECT_EQ(tcp->HasFlag(F | R), (c.flags & (F | R)) != 0);
  }
}

TEST(PacketTest, ICMPTests) {
  struct Case {
    std::string name;
    Bytes raw;
    bool echo_request;
    bool echo_reply;
    bool error;
  };
  const Case cases[] = {
      {"echo request", IPv4("10.0.0.1", "10.0.0.2", 1, Echo(8, 1)), true, false, false},
      {"echo reply", IPv4("10.0.0.1", "10.0.0.2", 1, Echo(0, 1)), false, true, false},
      {"unreachable", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(3, 1)), false, false, true},
      {"source quench", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(4, 0)), false, false, true},
      {"redirect", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(5, 0)), false, false, true},
      {"time exceeded", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(11, 0)), false, false, true},
      {"parameter problem", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(12, 0)), false, false, true},
      {"timestamp", IPv4("10.0.0.1", "10.0.0.2", 1, ICMP(13, 0)), false, false, false},
      {"v6 echo request", IPv6("fd00::1", "fd00::2", 58, Echo(128, 1)), true, false, false},
      {"v6 echo reply", IPv6("fd00::1", "fd00::2", 58, Echo(129, 1)), false, true, false},
      {"v6 unreachable", IPv6("fd00::1", "fd00::2", 58, ICMP(1, 4)), false, false, true},
      {"v6 packet too big", IPv6("fd00::1", "fd00::2", 58, ICMP(2, 0)), false, false, true},
      {"v6 parameter problem", IPv6("fd00::1", "fd00::2", 58, ICMP(4, 0)), false, false, true},
      {"v6 ipv4 echo type", IPv6("fd00::1", "fd00::2", 58, Echo(8, 1)), false, false, false},
      {"v6 neighbour solicitation", IPv6("fd00::1", "fd00::2", 58, ICMP(135, 0)), false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ICMPPacket> icmp = MustParse(c.raw).AsICMPPacket();
    ASSERT_TRUE(icmp.has_value());
    EXPECT_EQ(icmp->IsEchoRequest(), c.echo_request);
    EXPECT_EQ(icmp->IsEchoReply(), c.echo_reply);
    EXPECT_EQ(icmp->IsEcho(), c.echo_request || c.echo_reply);
    EXPECT_EQ(icmp->IsError(), c.error);
  }
}

TEST(PacketTest, ErrorQuoteBytes) {
  const Bytes quoted = IPv4("10.0.0.2", "10.0.0.1", 17, UDP(5, 6));
  const Bytes error = IPv4("10.0.0.9", "10.0.0.2", 1, ICMP(3, 3, quoted));
  const std::optional<ByteView> quote = MustParse(error).AsICMPPacket()->ErrorQuoteBytes();
  ASSERT_TRUE(quote.has_value());
  EXPECT_EQ(quote->size(), quoted.size());
  EXPECT_EQ(quote->data(), error.data() + 28);

  const Bytes header_only = IPv4("10.0.0.9", "10.0.0.2", 1, ICMP(3, 3));
  const std::optional<ByteView> empty = MustParse(header_only).AsICMPPacket()->ErrorQuoteBytes();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const Bytes seven = IPv4("10.0.0.9", "10.0.0.2", 1, testing::Truncated(ICMP(3, 3), 7));
  EXPECT_FALSE(MustParse(seven).AsICMPPacket()->ErrorQuoteBytes().has_value());
}

}  // namespace
}  // namespace cv::platpacket
