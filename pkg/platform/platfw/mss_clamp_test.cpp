#include "pkg/platform/platfw/mss_clamp.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/platform/platfw/tcp_testing.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::platfw {
namespace {

namespace pb = platpacket::testing;
using pb::Bytes;
using testing::MSSOption;
using testing::TCPChecksumValid;

constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
constexpr std::uint8_t kFIN = platpacket::kTCPFlagFIN;
constexpr std::uint8_t kRST = platpacket::kTCPFlagRST;

Bytes MSS(std::uint16_t value) {
  return Bytes{2, 4, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes Segment(std::uint8_t flags, const Bytes& options, const Bytes& payload = {}) {
  return pb::TCP(40000, 443, flags, payload, options);
}

Bytes V4(const Bytes& segment) { return pb::IPv4("10.0.0.1", "10.0.0.2", 6, segment); }
Bytes V6(const Bytes& segment) { return pb::IPv6("fd00::1", "fd00::2", 6, segment); }

TEST(ClampTCPMSSTest, Table) {
  struct Case {
    std::string name;
    Bytes raw;
    int mtu;
    std::optional<std::uint16_t> want_mss;  // none: the packet stays as it was
  };
  const Bytes nop_nop_mss = pb::Concat({Bytes{1, 1}, MSS(1460), Bytes{0, 0}});
  const Case cases[] = {
      {"ipv4 syn", V4(Segment(kSYN, MSS(1460))), 1280, 1240},
      {"ipv6 syn", V6(Segment(kSYN, MSS(1460))), 1280, 1220},
      {"syn-ack", V4(Segment(kSYN | kACK, MSS(1460))), 1280, 1240},
      {"with payload", V4(Segment(kSYN, MSS(1460), Bytes(33, 0xAB))), 1280, 1240},
      {"after no-ops", V4(Segment(kSYN, nop_nop_mss)), 1280, 1240},
      {"after a kind-2 option of another length",
       V4(Segment(kSYN, pb::Concat({Bytes{2, 3, 0}, MSS(1460), Bytes{1}}))), 1280, 1240},
      {"mss already low", V4(Segment(kSYN, MSS(1200))), 1280, std::nullopt},
      {"mss equal to the cap", V4(Segment(kSYN, MSS(1240))), 1280, std::nullopt},
      {"syn with fin", V4(Segment(kSYN | kFIN, MSS(1460))), 1280, std::nullopt},
      {"syn with rst", V4(Segment(kSYN | kRST, MSS(1460))), 1280, std::nullopt},
      {"ack without syn", V4(Segment(kACK, MSS(1460))), 1280, std::nullopt},
      {"no options", V4(Segment(kSYN, {})), 1280, std::nullopt},
      {"end of options first", V4(Segment(kSYN, pb::Concat({Bytes{0, 1, 1, 1}, MSS(1460)}))), 1280,
       std::nullopt},
      {"length byte 0", V4(Segment(kSYN, pb::Concat({Bytes{8, 0, 1, 1}, MSS(1460)}))), 1280,
       std::nullopt},
      {"length byte 1", V4(Segment(kSYN, pb::Concat({Bytes{8, 1, 1, 1}, MSS(1460)}))), 1280,
       std::nullopt},
      {"option past the header", V4(Segment(kSYN, pb::Concat({Bytes{8, 9, 1, 1}, MSS(1460)}))),
       1280, std::nullopt},
      {"length byte missing", V4(Segment(kSYN, Bytes{1, 1, 1, 8})), 1280, std::nullopt},
      {"mtu too small for a cap", V4(Segment(kSYN, MSS(1460))), 40, std::nullopt},
      {"clamp disabled", V4(Segment(kSYN, MSS(1460))), 0, std::nullopt},
      {"first fragment",
       pb::IPv4("10.0.0.1", "10.0.0.2", 6, Segment(kSYN, MSS(1460)), {.fragment = 0x2000}), 1280,
       std::nullopt},
      {"udp", pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::UDP(1, 2, MSS(1460))), 1280, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = c.raw;
    const base::Result<platpacket::Packet> packet = platpacket::ParsePacket(raw);
    ASSERT_TRUE(packet.ok()) << packet.error().Message();
    EXPECT_EQ(ClampTCPMSS(c.mtu, raw, *packet), c.want_mss.has_value());
    // The firewall saves the bytes for an undo only for packets that may be clamped.
    if (c.want_mss) {
      EXPECT_TRUE(MayClampTCPMSS(*packet));
    }
    ASSERT_EQ(raw.size(), c.raw.size());
    if (!c.want_mss) {
      EXPECT_EQ(raw, c.raw) << "left alone";
      continue;
    }
    const base::Result<platpacket::Packet> clamped = platpacket::ParsePacket(raw);
    ASSERT_TRUE(clamped.ok());
    EXPECT_EQ(MSSOption(*clamped), c.want_mss);
    EXPECT_TRUE(TCPChecksumValid(*clamped));
  }
}

TEST(ClampTCPMSSTest, MayClampOnlySynSegments) {
  const struct {
    std::string name;
    Bytes raw;
    bool want;
  } cases[] = {
      {"syn", V4(Segment(kSYN, MSS(1460))), true},
      {"syn-ack without options", V6(Segment(kSYN | kACK, {})), true},
      {"syn with fin", V4(Segment(kSYN | kFIN, MSS(1460))), false},
      {"syn with rst", V4(Segment(kSYN | kRST, MSS(1460))), false},
      {"ack", V4(Segment(kACK, MSS(1460))), false},
      {"first fragment",
       pb::IPv4("10.0.0.1", "10.0.0.2", 6, Segment(kSYN, MSS(1460)), {.fragment = 0x2000}), false},
      {"udp", pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::UDP(1, 2, MSS(1460))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<platpacket::Packet> packet = platpacket::ParsePacket(c.raw);
    ASSERT_TRUE(packet.ok()) << packet.error().Message();
    EXPECT_EQ(MayClampTCPMSS(*packet), c.want);
  }
}

TEST(ClampTCPMSSTest, PacketFromAnotherBufferIsLeftAlone) {
  const Bytes original = V4(Segment(kSYN, MSS(1460)));
  const Bytes copy = original;
  const base::Result<platpacket::Packet> packet = platpacket::ParsePacket(copy);
  ASSERT_TRUE(packet.ok());
  Bytes other = original;
  EXPECT_FALSE(ClampTCPMSS(1280, other, *packet));
  EXPECT_EQ(other, original);
}

}  // namespace
}  // namespace cv::platfw
