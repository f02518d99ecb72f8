#include "pkg/platform/platnat/rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/nat_packets_testing.h"

namespace cv::platnat {
namespace {

namespace nt = testing;
namespace pb = platpacket::testing;
using nt::Bytes;
using nt::TupleOf;

// The host behind the NAT, its translated address, and the remote side.
constexpr const char* kHost = "10.1.0.5";
constexpr const char* kTranslated = "100.64.0.9";
constexpr const char* kRemote = "10.2.0.1";
constexpr const char* kRouter = "10.2.0.254";
constexpr std::uint16_t kHostPort = 40000;
constexpr std::uint16_t kTranslatedPort = 22345;

enum class Rewrite { kForward, kReply, kRelatedForward, kRelatedInbound };

struct Case {
  std::string name;
  Rewrite rewrite;
  Bytes input;
  platct::Tuple first;
  platct::Tuple second;
  Bytes want;              // when no error is expected
  base::Error want_error;  // the input is then left unchanged
};

base::Error Apply(const Case& c, Bytes& bytes) {
  switch (c.rewrite) {
    case Rewrite::kForward:
      return RewriteIPv4Forward(bytes, c.first, c.second);
    case Rewrite::kReply:
      return RewriteIPv4Reply(bytes, c.first, c.second);
    case Rewrite::kRelatedForward:
      return RewriteRelatedICMPv4Forward(bytes, c.first, c.second);
    case Rewrite::kRelatedInbound: {
      base::Result<platpacket::Packet> packet = platpacket::ParsePacket(bytes);
      if (!packet.ok()) return packet.error();
      return RewriteRelatedICMPv4(bytes, *packet, c.first, c.second);
    }
  }
  return {};
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.input;
    const base::Error err = Apply(c, bytes);
    if (c.want_error) {
      EXPECT_TRUE(base::Is(err, c.want_error)) << err.Message();
      EXPECT_EQ(bytes, c.input);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(bytes, c.want);
    EXPECT_TRUE(nt::ChecksumsValid(bytes));
  }
}

// A UDP packet to the host whose checksum, once translated, computes to zero.
Bytes UDPSummingToZero(const char* src, const char* dst) {
  Bytes packet = nt::UDP(src, 53, dst, kHostPort, {0, 0});
  const std::uint16_t checksum = static_cast<std::uint16_t>(packet[26] << 8 | packet[27]);
  packet[28] = static_cast<std::uint8_t>(checksum >> 8);
  packet[29] = static_cast<std::uint8_t>(checksum);
  return nt::WithChecksums(packet);
}

TEST(RewriteTest, PlainRewritesRepairEveryChecksum) {
  const Bytes udp_out = nt::UDP(kHost, kHostPort, kRemote, 53);
  const Bytes udp_wire = nt::UDP(kTranslated, kTranslatedPort, kRemote, 53);
  const Bytes udp_reply_wire = nt::UDP(kRemote, 53, kTranslated, kTranslatedPort);
  const Bytes tcp_out = nt::TCP(kHost, kHostPort, kRemote, 443, 0x18, Bytes(101, 0x5A));
  const Bytes tcp_wire =
      nt::TCP(kTranslated, kTranslatedPort, kRemote, 443, 0x18, Bytes(101, 0x5A));
  const Bytes echo_out = nt::Echo(kHost, kRemote, 8, 7);
  const Bytes echo_wire = nt::Echo(kTranslated, kRemote, 8, kTranslatedPort);
  const Bytes unchecked_out =
      nt::WithChecksums(pb::IPv4(kHost, kRemote, 17, pb::UDP(kHostPort, 53, {1, 2, 3})), false);
  const Bytes unchecked_wire = nt::WithChecksums(
      pb::IPv4(kTranslated, kRemote, 17, pb::UDP(kTranslatedPort, 53, {1, 2, 3})), false);
  // A header with options, and bytes behind the total length that no rewrite touches.
  const auto with_options = [](const char* src, std::uint16_t port) {
    Bytes packet = nt::WithChecksums(
        pb::IPv4(src, kRemote, 17, pb::UDP(port, 53, {9, 9}), {.options = {1, 1, 1, 0}}));
    packet.insert(packet.end(), {0xAA, 0xBB, 0xCC});
    return packet;
  };
  const Bytes gre = pb::IPv4(kHost, kRemote, 47, Bytes(8, 0));
  const Bytes gre_wire = pb::IPv4(kTranslated, kRemote, 47, Bytes(8, 0));

  RunCases({
      {"udp forward",
       Rewrite::kForward,
       udp_out,
       TupleOf(udp_out),
       TupleOf(udp_wire),
       udp_wire,
       {}},
      {"udp reply",
       Rewrite::kReply,
       udp_reply_wire,
       TupleOf(udp_reply_wire),
       TupleOf(udp_out),
       nt::UDP(kRemote, 53, kHost, kHostPort),
       {}},
      {"udp without checksum keeps none",
       Rewrite::kForward,
       unchecked_out,
       TupleOf(unchecked_out),
       TupleOf(unchecked_wire),
       unchecked_wire,
       {}},
      {"udp checksum computing to zero goes as all ones",
       Rewrite::kReply,
       [] {
         // The same payload before translation: only its checksum differs.
         Bytes wire = UDPSummingToZero(kRemote, kHost);
         Bytes packet = nt::UDP(kRemote, 53, kTranslated, kTranslatedPort, {wire[28], wire[29]});
         return packet;
       }(),
       TupleOf(udp_reply_wire),
       TupleOf(udp_out),
       UDPSummingToZero(kRemote, kHost),
       {}},
      {"tcp forward",
       Rewrite::kForward,
       tcp_out,
       TupleOf(tcp_out),
       TupleOf(tcp_wire),
       tcp_wire,
       {}},
      {"tcp reply",
       Rewrite::kReply,
       nt::TCP(kRemote, 443, kTranslated, kTranslatedPort, 0x12),
       TupleOf(tcp_wire).Reverse(),
       TupleOf(tcp_out),
       nt::TCP(kRemote, 443, kHost, kHostPort, 0x12),
       {}},
      {"echo identifier 7 becomes 22345",
       Rewrite::kForward,
       echo_out,
       TupleOf(echo_out),
       TupleOf(echo_wire),
       echo_wire,
       {}},
      {"echo reply identifier back to 7",
       Rewrite::kReply,
       nt::Echo(kRemote, kTranslated, 0, kTranslatedPort),
       TupleOf(echo_wire).Reverse(),
       TupleOf(echo_out),
       nt::Echo(kRemote, kHost, 0, 7),
       {}},
      {"header options summed, trailing bytes kept",
       Rewrite::kForward,
       with_options(kHost, kHostPort),
       TupleOf(with_options(kHost, kHostPort)),
       TupleOf(with_options(kTranslated, kTranslatedPort)),
       with_options(kTranslated, kTranslatedPort),
       {}},
      {"tcp destination port differs from the mapping",
       Rewrite::kForward,
       nt::TCP(kHost, kHostPort, kRemote, 444, 0x18),
       TupleOf(tcp_out),
       TupleOf(tcp_wire),
       {},
       ErrInvalidPacket},
      {"reply that the mapping does not describe",
       Rewrite::kReply,
       udp_reply_wire,
       TupleOf(udp_out),
       TupleOf(udp_wire),
       {},
       ErrInvalidPacket},
      {"first fragment",
       Rewrite::kForward,
       nt::WithChecksums(
           pb::IPv4(kHost, kRemote, 17, pb::UDP(kHostPort, 53), {.fragment = 0x2000})),
       TupleOf(udp_out),
       TupleOf(udp_wire),
       {},
       ErrFragmentedPacket},
      {"ipv6",
       Rewrite::kForward,
       pb::IPv6("fd00::1", "fd00::2", 17, pb::UDP(kHostPort, 53)),
       TupleOf(udp_out),
       TupleOf(udp_wire),
       {},
       ErrFragmentedPacket},
      {"other protocol",
       Rewrite::kForward,
       gre,
       TupleOf(gre),
       TupleOf(gre_wire),
       {},
       ErrUnsupportedProtocol},
  });
}

TEST(RewriteTest, ICMPErrorsQuotingATranslatedFlow) {
  const Bytes udp_out = nt::UDP(kHost, kHostPort, kRemote, 53);
  const Bytes udp_wire = nt::UDP(kTranslated, kTranslatedPort, kRemote, 53);
  const Bytes tcp_out = nt::TCP(kHost, kHostPort, kRemote, 443, 0x02);
  const Bytes tcp_wire = nt::TCP(kTranslated, kTranslatedPort, kRemote, 443, 0x02);
  const Bytes echo_out = nt::Echo(kHost, kRemote, 8, 7);
  const Bytes echo_wire = nt::Echo(kTranslated, kRemote, 8, kTranslatedPort);
  // Replies as the host received them and as they came on the wire.
  const Bytes udp_reply = nt::UDP(kRemote, 53, kHost, kHostPort);
  const Bytes udp_reply_wire = nt::UDP(kRemote, 53, kTranslated, kTranslatedPort);
  const Bytes tcp_reply = nt::TCP(kRemote, 443, kHost, kHostPort, 0x12);
  const Bytes tcp_reply_wire = nt::TCP(kRemote, 443, kTranslated, kTranslatedPort, 0x12);
  const Bytes echo_reply = nt::Echo(kRemote, kHost, 0, 7);
  const Bytes echo_reply_wire = nt::Echo(kRemote, kTranslated, 0, kTranslatedPort);
  // A quoted header that claims 24 bytes (options) of which only 20 are quoted.
  const Bytes with_options = nt::WithChecksums(
      pb::IPv4(kTranslated, kRemote, 17, pb::UDP(kTranslatedPort, 53), {.options = {1, 1, 1, 0}}));

  RunCases({
      // Inbound: a router reports a translated packet as it left.
      {"udp inbound",
       Rewrite::kRelatedInbound,
       nt::ICMPError(kRouter, kTranslated, udp_wire, 33),
       TupleOf(udp_wire),
       TupleOf(udp_out),
       nt::ICMPError(kRouter, kHost, udp_out, 33),
       {}},
      {"tcp inbound, 28 bytes quoted",
       Rewrite::kRelatedInbound,
       nt::ICMPError(kRouter, kTranslated, tcp_wire, 28),
       TupleOf(tcp_wire),
       TupleOf(tcp_out),
       nt::ICMPError(kRouter, kHost, tcp_out, 28),
       {}},
      {"echo inbound",
       Rewrite::kRelatedInbound,
       nt::ICMPError(kRouter, kTranslated, echo_wire, 32, 11, 0),
       TupleOf(echo_wire),
       TupleOf(echo_out),
       nt::ICMPError(kRouter, kHost, echo_out, 32, 11, 0),
       {}},
      // Outbound: the host reports a reply it received on the flow.
      {"udp outbound",
       Rewrite::kRelatedForward,
       nt::ICMPError(kHost, kRemote, udp_reply, 33),
       TupleOf(udp_out),
       TupleOf(udp_wire),
       nt::ICMPError(kTranslated, kRemote, udp_reply_wire, 33),
       {}},
      {"tcp outbound, 28 bytes quoted",
       Rewrite::kRelatedForward,
       nt::ICMPError(kHost, kRemote, tcp_reply, 28),
       TupleOf(tcp_out),
       TupleOf(tcp_wire),
       nt::ICMPError(kTranslated, kRemote, tcp_reply_wire, 28),
       {}},
      {"echo outbound",
       Rewrite::kRelatedForward,
       nt::ICMPError(kHost, kRemote, echo_reply, 32),
       TupleOf(echo_out),
       TupleOf(echo_wire),
       nt::ICMPError(kTranslated, kRemote, echo_reply_wire, 32),
       {}},
      // Refusals.
      {"udp quote of 4 transport bytes inbound",
       Rewrite::kRelatedInbound,
       nt::ICMPError(kRouter, kTranslated, udp_wire, 24),
       TupleOf(udp_wire),
       TupleOf(udp_out),
       {},
       ErrInvalidPacket},
      {"udp quote of 4 transport bytes outbound",
       Rewrite::kRelatedForward,
       nt::ICMPError(kHost, kRemote, udp_reply, 24),
       TupleOf(udp_out),
       TupleOf(udp_wire),
       {},
       ErrInvalidPacket},
      {"quoted header longer than the quote",
       Rewrite::kRelatedInbound,
       nt::ICMPError(kRouter, kTranslated, with_options, 20),
       TupleOf(udp_wire),
       TupleOf(udp_out),
       {},
       ErrInvalidPacket},
      {"echo request is no error",
       Rewrite::kRelatedInbound,
       echo_reply_wire,
       TupleOf(echo_wire),
       TupleOf(echo_out),
       {},
       ErrInvalidPacket},
      {"echo reply is no error",
       Rewrite::kRelatedForward,
       echo_out,
       TupleOf(echo_out),
       TupleOf(echo_wire),
       {},
       ErrInvalidPacket},
      {"quote of another flow",
       Rewrite::kRelatedForward,
       nt::ICMPError(kHost, kRemote, nt::UDP(kRemote, 54, kHost, kHostPort), 33),
       TupleOf(udp_out),
       TupleOf(udp_wire),
       {},
       ErrInvalidPacket},
      {"fragmented error inbound",
       Rewrite::kRelatedInbound,
       nt::WithChecksums(pb::IPv4(kRouter, kTranslated, 1,
                                  pb::ICMP(3, 3, pb::Truncated(udp_wire, 33)),
                                  {.fragment = 0x2000})),
       TupleOf(udp_wire),
       TupleOf(udp_out),
       {},
       ErrFragmentedPacket},
  });
}

TEST(RewriteTest, RepairRefusesShortTransports) {
  struct Case {
    std::string name;
    std::uint8_t protocol;
    std::size_t transport_length;
    base::Error want;
  };
  const Case cases[] = {
      {"icmp", 1, 3, ErrInvalidPacket},
      {"tcp", 6, 19, ErrInvalidPacket},
      {"udp", 17, 7, ErrInvalidPacket},
      {"other protocol", 47, 40, ErrUnsupportedProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = pb::IPv4(kHost, kRemote, c.protocol, Bytes(c.transport_length, 1));
    const platpacket::ByteView transport(packet.data() + 20, c.transport_length);
    EXPECT_TRUE(
        base::Is(RepairIPv4Checksums(packet, platpacket::Protocol(c.protocol), transport), c.want));
  }
}

}  // namespace
}  // namespace cv::platnat
