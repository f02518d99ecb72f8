#include "pkg/platform/platnat/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "pkg/platform/platnat/nat_packets_testing.h"

namespace cv::platnat {
namespace {

namespace nt = testing;
using Words = std::vector<std::uint16_t>;

// RFC 1624 section 3 and the properties of its eqn. 3.
TEST(UpdateChecksumTest, FollowsRFC1624) {
  struct Case {
    const char* name;
    std::uint16_t checksum;
    std::vector<Words> lists;
    std::uint16_t want;
  };
  const Case cases[] = {
      // Eqn. 2 of RFC 1141 gives 0xFFFF here; eqn. 3 gives the 0x0000 that recomputation gives.
      {"rfc 1624 example", 0xDD2F, {{0x5555}, {0x3285}}, 0x0000},
      {"unchanged value keeps the checksum", 0x1234, {{0xBEEF}, {0xBEEF}}, 0x1234},
      {"two pairs", 0xDD2F, {{0x5555}, {0x3285}, {0x0001}, {0x0002}}, 0xFFFE},
      {"carry out of the top", 0x0001, {{0x0000}, {0xFFFF}}, 0x0001},
      {"unequal lengths leave the checksum", 0xABCD, {{0x0001, 0x0002}, {0x0003}}, 0xABCD},
      {"odd number of lists leaves the checksum", 0xABCD, {{0x0001}}, 0xABCD},
      {"no lists", 0xABCD, {}, 0xABCD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t got;
    switch (c.lists.size()) {
      case 0:
        got = UpdateChecksum(c.checksum, {});
        break;
      case 1:
        got = UpdateChecksum(c.checksum, {c.lists[0]});
        break;
      case 2:
        got = UpdateChecksum(c.checksum, {c.lists[0], c.lists[1]});
        break;
      default:
        got = UpdateChecksum(c.checksum, {c.lists[0], c.lists[1], c.lists[2], c.lists[3]});
    }
    EXPECT_EQ(got, c.want) << std::hex << got;
  }
}

// An incremental update of an address and a port equals recomputing the UDP checksum.
TEST(UpdateChecksumTest, MatchesRecomputation) {
  struct Case {
    const char* name;
    const char* old_source;
    std::uint16_t old_port;
    const char* new_source;
    std::uint16_t new_port;
  };
  const Case cases[] = {
      {"private to shared", "10.1.0.5", 40000, "100.64.0.9", 22345},
      {"same address", "10.1.0.5", 1, "10.1.0.5", 32767},
      {"high bytes", "255.254.253.252", 65535, "1.0.0.1", 22000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nt::Bytes before = nt::UDP(c.old_source, c.old_port, "10.2.0.1", 53);
    const nt::Bytes after = nt::UDP(c.new_source, c.new_port, "10.2.0.1", 53);
    const auto words = [](const char* addr) {
      const auto octets = base::MustParseAddr(addr).As4();
      return std::array<std::uint16_t, 2>{static_cast<std::uint16_t>(octets[0] << 8 | octets[1]),
                                          static_cast<std::uint16_t>(octets[2] << 8 | octets[3])};
    };
    const auto old_address = words(c.old_source);
    const auto new_address = words(c.new_source);
    const std::array<std::uint16_t, 1> old_port{c.old_port};
    const std::array<std::uint16_t, 1> new_port{c.new_port};
    const auto stored = static_cast<std::uint16_t>(before[26] << 8 | before[27]);
    EXPECT_EQ(UpdateChecksum(stored, {old_address, new_address, old_port, new_port}),
              after[26] << 8 | after[27]);
  }
}

TEST(ChecksumTest, SumsEveryLengthLikeTheReference) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 67; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  bytes[3] = 0xFF;
  bytes[4] = 0xFF;
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(OnesComplementSum({bytes.data(), size}), nt::ReferenceSum(bytes.data(), size));
  }
  const std::vector<std::uint8_t> ones(64, 0xFF);
  EXPECT_EQ(OnesComplementSum(ones), 0xFFFF);
}

TEST(ChecksumTest, HeaderAndTransportChecksumsVerify) {
  nt::Bytes packet = platpacket::testing::IPv4(
      "192.0.2.1", "198.51.100.7", 6, platpacket::testing::TCP(1234, 80, 0x18, {'h', 'i', '!'}),
      {.options = {1, 1, 1, 0}});
  RepairIPv4HeaderChecksum(packet);
  const std::size_t header = nt::HeaderLength(packet);
  const platpacket::ByteView transport(packet.data() + header, packet.size() - header);
  const std::uint16_t checksum = TransportChecksum(packet, 6, transport);
  platpacket::testing::PutBE16(packet, header + 16, checksum);
  EXPECT_TRUE(nt::ChecksumsValid(packet));
  EXPECT_EQ(checksum, nt::ReferenceTransportChecksum(packet));

  // Too short or inconsistent headers are left alone.
  nt::Bytes short_header(19, 0x45);
  RepairIPv4HeaderChecksum(short_header);
  EXPECT_EQ(short_header, nt::Bytes(19, 0x45));
  nt::Bytes claims_more(24, 0);
  claims_more[0] = 0x47;  // 28-byte header in 24 bytes
  RepairIPv4HeaderChecksum(claims_more);
  EXPECT_EQ(claims_more[10], 0);
  EXPECT_EQ(claims_more[11], 0);
}

}  // namespace
}  // namespace cv::platnat
