#include "pkg/platform/platct/tuple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/packets_testing.h"

namespace cv::platct {
namespace {

namespace pb = platpacket::testing;
using testing::Bytes;
using testing::TestPacket;

constexpr std::string_view kA = "10.0.0.1";
constexpr std::string_view kB = "10.0.0.2";
constexpr std::string_view kRouter = "10.0.0.254";
constexpr std::string_view kA6 = "fd00::1";
constexpr std::string_view kB6 = "fd00::2";

base::Addr Addr(std::string_view text) { return base::MustParseAddr(text); }

Tuple UDPTuple(std::string_view src, std::uint16_t sport, std::string_view dst,
               std::uint16_t dport) {
  return Tuple{.kind = KindUDP,
               .family = testing::IsIPv6(src) ? platpacket::kFamilyIPv6 : platpacket::kFamilyIPv4,
               .protocol = platpacket::kProtocolUDP,
               .src = Addr(src),
               .dst = Addr(dst),
               .src_port = sport,
               .dst_port = dport};
}

TEST(TupleTest, TupleFromPacket) {
  struct Case {
    std::string name;
    TestPacket packet;
    std::optional<Tuple> want;  // none: ErrUnsupportedTrackingProtocol
  };
  Case cases[] = {
      {"udp", testing::UDP(kA, 1000, kB, 53), UDPTuple(kA, 1000, kB, 53)},
      {"ipv6 udp", testing::UDP(kA6, 1000, kB6, 53), UDPTuple(kA6, 1000, kB6, 53)},
      {"tcp", testing::TCP(kA, 40000, kB, 443, platpacket::kTCPFlagSYN),
       Tuple{.kind = KindTCP,
             .family = platpacket::kFamilyIPv4,
             .protocol = platpacket::kProtocolTCP,
             .src = Addr(kA),
             .dst = Addr(kB),
             .src_port = 40000,
             .dst_port = 443}},
      {"echo request", testing::Echo(kA, kB, 8, 77),
       Tuple{.kind = KindICMPEcho,
             .family = platpacket::kFamilyIPv4,
             .protocol = platpacket::kProtocolICMP,
             .src = Addr(kA),
             .dst = Addr(kB),
             .icmp_id = 77}},
      {"icmpv6 echo reply", testing::Echo(kB6, kA6, 129, 77),
       Tuple{.kind = KindICMPEcho,
             .family = platpacket::kFamilyIPv6,
             .protocol = platpacket::kProtocolICMPv6,
             .src = Addr(kB6),
             .dst = Addr(kA6),
             .icmp_id = 77,
             .echo_reply = true}},
      {"gre is numeric", TestPacket(pb::IPv4(kA, kB, 47, Bytes(12, 0xAB))),
       Tuple{.kind = KindNumeric,
             .family = platpacket::kFamilyIPv4,
             .protocol = platpacket::Protocol(47),
             .src = Addr(kA),
             .dst = Addr(kB)}},
      {"first udp fragment", TestPacket(pb::IPv4(kA, kB, 17, pb::UDP(1, 2), {.fragment = 0x2000})),
       UDPTuple(kA, 1, kB, 2)},
      {"later udp fragment", TestPacket(pb::IPv4(kA, kB, 17, Bytes(8, 0), {.fragment = 10})),
       std::nullopt},
      {"later gre fragment", TestPacket(pb::IPv4(kA, kB, 47, Bytes(8, 0), {.fragment = 10})),
       std::nullopt},
      {"echo of 6 bytes has no identifier",
       TestPacket(pb::IPv4(kA, kB, 1, pb::Truncated(pb::Echo(8, 1), 6))), std::nullopt},
      {"icmp error", testing::ICMPError(kRouter, kA, 3, 3, {}), std::nullopt},
      {"icmp timestamp", TestPacket(pb::IPv4(kA, kB, 1, pb::ICMP(13, 0))), std::nullopt},
      {"icmpv6 inside ipv4", TestPacket(pb::IPv4(kA, kB, 58, pb::Echo(128, 1))), std::nullopt},
      {"icmp inside ipv6", TestPacket(pb::IPv6(kA6, kB6, 1, pb::Echo(8, 1))), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Tuple> got = TupleFromPacket(*c.packet);
    if (!c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedTrackingProtocol));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(TupleTest, ReverseAndValues) {
  const Tuple udp = UDPTuple(kA, 1000, kB, 53);
  const Tuple udp_reversed = udp.Reverse();
  EXPECT_EQ(udp_reversed, UDPTuple(kB, 53, kA, 1000));
  EXPECT_EQ(udp.SourceValue(), 1000);
  EXPECT_EQ(udp.DestinationValue(), 53);

  const Tuple echo{.kind = KindICMPEcho,
                   .family = platpacket::kFamilyIPv4,
                   .protocol = platpacket::kProtocolICMP,
                   .src = Addr(kA),
                   .dst = Addr(kB),
                   .icmp_id = 9};
  const Tuple echo_reversed = echo.Reverse();
  EXPECT_EQ(echo_reversed.src, Addr(kB));
  EXPECT_EQ(echo_reversed.dst, Addr(kA));
  EXPECT_EQ(echo_reversed.icmp_id, 9);
  EXPECT_TRUE(echo_reversed.echo_reply);
  EXPECT_EQ(echo.SourceValue(), 9);
  EXPECT_EQ(echo.DestinationValue(), 9);

  const Tuple gre{.kind = KindNumeric,
                  .family = platpacket::kFamilyIPv4,
                  .protocol = platpacket::Protocol(47),
                  .src = Addr(kA),
                  .dst = Addr(kB)};
  const Tuple gre_reversed = gre.Reverse();
  EXPECT_EQ(gre_reversed.src, Addr(kB));
  EXPECT_FALSE(gre_reversed.echo_reply);
  EXPECT_EQ(gre.SourceValue(), 0);

  for (const Tuple& tuple : {udp, echo, gre}) EXPECT_EQ(tuple.Reverse().Reverse(), tuple);
}

TEST(TupleTest, HashIsFNV1aOverTheTupleBytes) {
  // Reference values computed independently over the byte layout.
  EXPECT_EQ(UDPTuple(kA, 1000, kB, 53).Hash(), 0x5850ea7e2b85ab1aull);
  EXPECT_EQ(Tuple{}.Hash(), 0xe604823a249029bfull);
  const Tuple echo{.kind = KindICMPEcho,
                   .family = platpacket::kFamilyIPv6,
                   .protocol = platpacket::kProtocolICMPv6,
                   .src = Addr(kA6),
                   .dst = Addr(kB6),
                   .icmp_id = 0x1234,
                   .echo_reply = true};
  EXPECT_EQ(echo.Hash(), 0x874eb8e69f5d9d2dull);
  // Zones and the family text are not hashed.
  Tuple zoned = echo;
  zoned.src = zoned.src.WithZone("eth0");
  EXPECT_EQ(zoned.Hash(), echo.Hash());
}

TEST(TupleTest, KindText) {
  EXPECT_EQ(String(KindUDP), "udp");
  EXPECT_EQ(String(KindICMPEcho), "icmp-echo");
  EXPECT_EQ(String(KindNumeric), "numeric");
  EXPECT_EQ(String(KindTCP), "tcp");
  EXPECT_EQ(String(static_cast<Kind>(9)), "unknown");
}

TEST(TupleTest, RelatedTuple) {
  const Bytes udp_from_a = pb::IPv4(kA, kB, 17, pb::UDP(40000, 53, Bytes(20, 1)));
  const Bytes tcp_from_a = pb::IPv4(kA, kB, 6, pb::TCP(40000, 443, platpacket::kTCPFlagSYN));
  const Bytes udp6_from_a = pb::IPv6(kA6, kB6, 17, pb::UDP(40000, 53));
  const Tuple tcp_tuple{.kind = KindTCP,
                        .family = platpacket::kFamilyIPv4,
                        .protocol = platpacket::kProtocolTCP,
                        .src = Addr(kA),
                        .dst = Addr(kB),
                        .src_port = 40000,
                        .dst_port = 443};
  const Tuple echo_tuple{.kind = KindICMPEcho,
                         .family = platpacket::kFamilyIPv4,
                         .protocol = platpacket::kProtocolICMP,
                         .src = Addr(kA),
                         .dst = Addr(kB),
                         .icmp_id = 5};
  Tuple echo_reply_tuple = echo_tuple;
  echo_reply_tuple.echo_reply = true;
  const Tuple gre_tuple{.kind = KindNumeric,
                        .family = platpacket::kFamilyIPv4,
                        .protocol = platpacket::Protocol(47),
                        .src = Addr(kA),
                        .dst = Addr(kB)};

  struct Case {
    std::string name;
    TestPacket packet;
    std::optional<Tuple> want;
  };
  Case cases[] = {
      {"port unreachable quoting 28 bytes of udp",
       testing::ICMPError(kRouter, kA, 3, 3, pb::Truncated(udp_from_a, 28)),
       UDPTuple(kA, 40000, kB, 53)},
      {"addressed to another host", testing::ICMPError(kRouter, kB, 3, 3, udp_from_a),
       std::nullopt},
      {"tcp cut after 4 bytes",
       testing::ICMPError(kRouter, kA, 11, 0, pb::Truncated(tcp_from_a, 24)), tcp_tuple},
      {"tcp cut after 3 bytes",
       testing::ICMPError(kRouter, kA, 11, 0, pb::Truncated(tcp_from_a, 23)), std::nullopt},
      {"quoted header options",
       testing::ICMPError(kRouter, kA, 12, 0,
                          pb::IPv4(kA, kB, 6, pb::TCP(40000, 443, 0), {.options = {1, 1, 1, 0}})),
       tcp_tuple},
      {"quoted echo request",
       testing::ICMPError(kRouter, kA, 3, 1, pb::IPv4(kA, kB, 1, pb::Echo(8, 5))), echo_tuple},
      {"quoted echo reply",
       testing::ICMPError(kRouter, kA, 3, 1, pb::IPv4(kA, kB, 1, pb::Echo(0, 5))),
       echo_reply_tuple},
      {"quoted echo of 7 bytes",
       testing::ICMPError(kRouter, kA, 3, 1, pb::IPv4(kA, kB, 1, pb::Truncated(pb::Echo(8, 5), 7))),
       std::nullopt},
      {"quoted icmp error",
       testing::ICMPError(kRouter, kA, 3, 1, pb::IPv4(kA, kB, 1, pb::ICMP(3, 3))), std::nullopt},
      {"quoted icmpv6 inside ipv4",
       testing::ICMPError(kRouter, kA, 3, 1, pb::IPv4(kA, kB, 58, pb::Echo(128, 5))), std::nullopt},
      {"quoted gre", testing::ICMPError(kRouter, kA, 3, 2, pb::IPv4(kA, kB, 47, {})), gre_tuple},
      {"quoted later fragment",
       testing::ICMPError(kRouter, kA, 3, 3,
                          pb::IPv4(kA, kB, 17, pb::UDP(40000, 53), {.fragment = 0x2000 | 3})),
       std::nullopt},
      {"quoted first fragment",
       testing::ICMPError(kRouter, kA, 3, 3,
                          pb::IPv4(kA, kB, 17, pb::UDP(40000, 53), {.fragment = 0x2000})),
       UDPTuple(kA, 40000, kB, 53)},
      {"quoted ipv4 header of 19 bytes",
       testing::ICMPError(kRouter, kA, 3, 3, pb::Truncated(udp_from_a, 19)), std::nullopt},
      {"quoted header length beyond the quote",
       testing::ICMPError(kRouter, kA, 3, 3,
                          pb::Truncated(pb::IPv4(kA, kB, 47, {}, {.options = Bytes(8, 1)}), 24)),
       std::nullopt},
      {"empty quote", testing::ICMPError(kRouter, kA, 3, 3, {}), std::nullopt},
      {"quoted version 5", testing::ICMPError(kRouter, kA, 3, 3, Bytes(28, 0x50)), std::nullopt},
      {"not an error", testing::Echo(kB, kA, 0, 5), std::nullopt},
      {"icmpv6 unreachable quoting udp", testing::ICMPError("fd00::fe", kA6, 1, 4, udp6_from_a),
       UDPTuple(kA6, 40000, kB6, 53)},
      {"icmpv6 quoting through extension headers",
       testing::ICMPError("fd00::fe", kA6, 2, 0,
                          pb::IPv6(kA6, kB6, 0,
                                   pb::Concat({pb::IPv6Extension(44), pb::IPv6Fragment(17, 0, true),
                                               pb::UDP(40000, 53)}))),
       UDPTuple(kA6, 40000, kB6, 53)},
      {"icmpv6 quoting a later fragment",
       testing::ICMPError(
           "fd00::fe", kA6, 1, 4,
           pb::IPv6(kA6, kB6, 44, pb::Concat({pb::IPv6Fragment(17, 8, false), pb::UDP(1, 2)}))),
       std::nullopt},
      {"icmpv6 quoting esp",
       testing::ICMPError("fd00::fe", kA6, 1, 4, pb::IPv6(kA6, kB6, 50, Bytes(16, 0))),
       std::nullopt},
      {"icmpv6 quoting an extension header beyond the quote",
       testing::ICMPError("fd00::fe", kA6, 1, 4,
                          pb::Truncated(pb::IPv6(kA6, kB6, 60, pb::IPv6Extension(17, 2)), 50)),
       std::nullopt},
      {"icmpv6 quoting ipv4", testing::ICMPError("fd00::fe", kA6, 1, 4, udp_from_a), std::nullopt},
      {"icmpv6 quoting icmp",
       testing::ICMPError("fd00::fe", kA6, 1, 4, pb::IPv6(kA6, kB6, 1, pb::Echo(8, 5))),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Tuple> got = RelatedTuple(*c.packet);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The quote ends the error packet, and each error sits in a buffer of exactly its size, so the
// address sanitizer catches any read beyond the quoted bytes.
TEST(TupleTest, RelatedTupleNeverReadsPastTheQuote) {
  struct Quote {
    Bytes bytes;
    std::size_t shortest;  // the shortest prefix that still yields the tuple
  };
  const Quote quotes[] = {
      {pb::IPv4(kA, kB, 6, pb::TCP(1, 2, 0), {.options = {1, 1, 1, 0}}), 24 + 4},
      {pb::IPv4(kA, kB, 1, pb::Echo(8, 5)), 20 + 8},
      {pb::IPv6(kA6, kB6, 0,
                pb::Concat({pb::IPv6Extension(60, 1), pb::IPv6Extension(44),
                            pb::IPv6Fragment(58, 0, true), pb::Echo(128, 5)})),
       40 + 16 + 8 + 8 + 8},
  };
  for (const auto& [quote, shortest] : quotes) {
    const bool ipv6 = (quote[0] >> 4) == 6;
    for (std::size_t size = 0; size <= quote.size(); ++size) {
      const Bytes error =
          ipv6 ? pb::IPv6("fd00::fe", kA6, 58, pb::ICMP(1, 4, pb::Truncated(quote, size)))
               : pb::IPv4(kRouter, kA, 1, pb::ICMP(3, 3, pb::Truncated(quote, size)));
      auto buffer = std::make_unique<std::uint8_t[]>(error.size());
      std::copy(error.begin(), error.end(), buffer.get());
      base::Result<platpacket::Packet> packet =
          platpacket::ParsePacket(platpacket::ByteView(buffer.get(), error.size()));
      ASSERT_TRUE(packet.ok()) << packet.error().Message();
      const std::optional<Tuple> tuple = RelatedTuple(*packet);
      EXPECT_EQ(tuple.has_value(), size >= shortest) << size;
    }
  }
}

TEST(TupleTest, IsICMPError) {
  EXPECT_TRUE(IsICMPError(*testing::ICMPError(kRouter, kA, 11, 0, {})));
  EXPECT_TRUE(IsICMPError(*testing::ICMPError("fd00::fe", kA6, 3, 0, {})));
  EXPECT_FALSE(IsICMPError(*testing::Echo(kA, kB, 8, 1)));
  EXPECT_FALSE(IsICMPError(*testing::UDP(kA, 1, kB, 2)));
  EXPECT_FALSE(IsICMPError(*TestPacket(pb::IPv6(kA6, kB6, 1, pb::ICMP(3, 3)))));
}

}  // namespace
}  // namespace cv::platct
