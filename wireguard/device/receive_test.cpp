// The receive path's handling of transport-family messages, crafted under a live session:
// control messages, malformed inner packets, roaming and the TUN write buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <vector>

#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::EnginePair;
using testing_util::IPv4Packet;
using testing_util::Packet;
using testing_util::Seal;
using testing_util::WaitFor;

struct Session : EnginePair {
  Session() { EXPECT_TRUE(AToB({0}).has_value()); }

  // Sends the datagram from a and waits until b has counted it.
  void Deliver(const Packet& datagram) {
    const std::uint64_t before = b.peer->rx_bytes.load();
    const std::span<const std::uint8_t> bufs[] = {datagram};
    ASSERT_TRUE(a.peer->SendBuffers(bufs).ok());
    ASSERT_TRUE(WaitFor([&] { return b.peer->rx_bytes.load() == before + datagram.size(); }));
  }
};

TEST(ReceiveTest, PeerClosingNoticeIsCountedButNotProofOfLife) {
  Session s;
  const conn::EndpointPtr endpoint = s.b.peer->Endpoint();
  s.b.peer->timers.new_handshake->Mod(std::chrono::seconds(30));
  s.Deliver(Seal(*s.a.peer, 5, {}));
  EXPECT_TRUE(s.b.HasLine(s.b.peer->String() + " - Received peer-closing notice"));
  // Not an authenticated packet for the timers: the pending new handshake stays.
  EXPECT_TRUE(s.b.peer->timers.new_handshake->IsPending());
  EXPECT_EQ(s.b.peer->Endpoint(), endpoint);
}

TEST(ReceiveTest, MalformedContentIsCountedAndDropped) {
  struct Case {
    std::string name;
    std::uint32_t type;
    Packet content;
    std::string line;  // what b logs, if anything
  };
  Packet long_claim = IPv4Packet("10.0.0.1", "10.0.0.2", Packet(80));
  long_claim[2] = 0x03;  // total length 1000 in a 100-byte packet
  long_claim[3] = 0xe8;
  const Case cases[] = {
      {"IPv4 claiming more than it holds", 4, long_claim, ""},
      {"IPv4 shorter than a header", 4, Packet{0x45, 0, 0, 10}, ""},
      {"unknown IP version", 4, Packet(24, 0x20), "Packet with invalid IP version from "},
  };
  Session s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Deliver(Seal(*s.a.peer, c.type, c.content));
    EXPECT_FALSE(s.b.tun->Written(std::chrono::milliseconds(30)).has_value());
    if (!c.line.empty()) {
      EXPECT_TRUE(s.b.HasLine(c.line + s.b.peer->String()));
    }
  }

  // An acknowledgement is exactly 40 bytes: one with a 9-byte token is not even counted.
  const Packet long_ack = Seal(*s.a.peer, 7, Packet(9, 1));
  const std::span<const std::uint8_t> bufs[] = {long_ack};
  ASSERT_TRUE(s.a.peer->SendBuffers(bufs).ok());
  s.Deliver(Seal(*s.a.peer, 4, {}));  // a keepalive after it, counted alone
  EXPECT_FALSE(s.b.HasLine(s.b.peer->String() + " - Received latency probe ack"));
}

TEST(ReceiveTest, DataIsCutToItsIPLength) {
  Session s;
  const Packet inner = IPv4Packet("10.0.0.1", "10.0.0.2", Packet(30, 9));
  Packet padded = inner;
  padded.resize(inner.size() + 14, 0);
  s.Deliver(Seal(*s.a.peer, 4, padded));
  const std::optional<Packet> got = s.b.tun->Written();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, inner);
}

// One round of datagrams in which some fail their checks between ones that pass: each is judged
// on its own, and those that pass arrive in order.
TEST(ReceiveTest, EachDatagramOfARoundIsJudgedOnItsOwn) {
  Session s;
  const auto data = [&](std::string_view src, std::uint8_t mark) {
    return IPv4Packet(src, "10.0.0.2", Packet(16, mark));
  };
  const auto unknown_index = [&](const Packet& inner) {
    Packet datagram = Seal(*s.a.peer, 4, inner);
    const std::uint32_t index = boost::endian::load_little_u32(datagram.data() + 4);
    boost::endian::store_little_u32(datagram.data() + 4, index + 1);
    return datagram;
  };
  const std::vector<Packet> inner = {
      data("10.0.0.1", 1), data("10.0.0.9", 2), data("10.0.0.1", 3), data("10.0.0.1", 4),
      data("10.0.0.1", 5), data("10.0.0.9", 6), data("10.0.0.1", 7),
  };
  std::vector<Packet> datagrams;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    datagrams.push_back(i == 3 ? unknown_index(inner[i]) : Seal(*s.a.peer, 4, inner[i]));
  }
  std::vector<std::span<const std::uint8_t>> bufs(datagrams.begin(), datagrams.end());
  ASSERT_TRUE(s.a.peer->SendBuffers(bufs).ok());  // one round on b's memory bind
  for (const std::size_t i : {0, 2, 4, 6}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.b.tun->Written(), std::optional<Packet>(inner[i]));
  }
  EXPECT_FALSE(s.b.tun->Written(std::chrono::milliseconds(50)).has_value());
  const auto lines = s.b.log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "IPv4 packet with disallowed source address from " + s.b.peer->String()),
            2);
}

TEST(ReceiveTest, ReplayedMessageIsDropped) {
  Session s;
  const Packet datagram = Seal(*s.a.peer, 4, IPv4Packet("10.0.0.1", "10.0.0.2", Packet(8, 1)));
  s.Deliver(datagram);
  ASSERT_TRUE(s.b.tun->Written().has_value());
  const std::span<const std::uint8_t> bufs[] = {datagram};
  ASSERT_TRUE(s.a.peer->SendBuffers(bufs).ok());
  EXPECT_FALSE(s.b.tun->Written(std::chrono::milliseconds(100)).has_value());
}

TEST(ReceiveTest, RoamingFollowsPacketsUnlessDisabled) {
  Session s;
  const conn::EndpointPtr configured = s.b.peer->Endpoint();
  const conn::EndpointPtr elsewhere = s.b.bind->ParseEndpoint("192.0.2.9:1").value();
  s.b.peer->SetEndpointFromPacket(elsewhere);
  EXPECT_EQ(s.b.peer->Endpoint(), elsewhere);
  s.b.peer->SetEndpointFromPacket(configured);

  s.b.device->DisableSomeRoamingForBrokenMobileSemantics();
  s.b.peer->SetEndpointFromPacket(elsewhere);
  EXPECT_EQ(s.b.peer->Endpoint(), configured);
}

}  // namespace
}  // namespace cv::wireguard::device
