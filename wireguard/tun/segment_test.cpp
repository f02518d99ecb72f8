#include "wireguard/tun/segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/tun/packet_testing.h"

namespace cv::wireguard::tun {
namespace {

using testing::BuildOffloadPacket;
using testing::BuildPacket;
using testing::Bytes;
using testing::kTimestamps;
using testing::PacketSpec;
using testing::PayloadOf;

constexpr std::size_t kBufferOffset = 16;

struct Buffers {
  explicit Buffers(std::size_t count, std::size_t size = 2016)
      : storage(count, Bytes(size)), sizes(count) {
    for (Bytes& b : storage) bufs.emplace_back(b);
  }
  base::Result<std::size_t> Split(const VirtioNetHdr& hdr, const Bytes& packet) {
    return SplitPacket(hdr, packet, bufs, sizes, kBufferOffset);
  }
  Bytes Packet(std::size_t i) const {
    return Bytes(storage[i].begin() + kBufferOffset, storage[i].begin() + kBufferOffset + sizes[i]);
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
};

// Every segment equals the packet built on its own: lengths, ids, sequence numbers, flags and
// checksums.
TEST(SplitPacketTest, SegmentsEqualPacketsBuiltOnTheirOwn) {
  struct Case {
    std::string name;
    PacketSpec spec;
    std::uint16_t gso_size;
    std::size_t payload;
  };
  const std::vector<Case> cases = {
      {"tcp4 64 KiB at 1420",
       {.flags = testing::kAck | testing::kPsh | testing::kFin | testing::kCwr,
        .tcp_options = kTimestamps},
       1368,
       65535 - 20 - 32},
      {"tcp6 at 1280", {.ipv6 = true, .seq = 0xfffff000, .tcp_options = kTimestamps}, 1188, 40000},
      {"tcp4 exact multiple", {.ip_id = 0xfffe}, 1380, 1380 * 4},
      {"udp4", {.udp = true}, 1392, 5000},
      {"udp6", {.ipv6 = true, .udp = true}, 1200, 3601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketSpec whole = c.spec;
    whole.payload = PayloadOf(c.payload);
    const testing::OffloadPacket in = BuildOffloadPacket(whole, c.gso_size);
    Buffers out(128);
    base::Result<std::size_t> got = out.Split(in.hdr, in.packet);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const std::size_t want_count = (c.payload + c.gso_size - 1) / c.gso_size;
    ASSERT_EQ(*got, want_count);
    // The headers alone tell the count, for a segment that just fits its room and no less.
    const std::size_t largest = in.hdr.hdr_len + std::min<std::size_t>(c.gso_size, c.payload);
    EXPECT_EQ(CountSegments(in.hdr, in.packet, largest).value_or(0), want_count);
    EXPECT_TRUE(CountSegments(in.hdr, in.packet, largest - 1).error().Is(ErrMalformedOffload));
    for (std::size_t i = 0; i < want_count; ++i) {
      SCOPED_TRACE(i);
      PacketSpec seg = c.spec;
      const std::size_t start = i * c.gso_size;
      seg.payload.assign(whole.payload.begin() + static_cast<std::ptrdiff_t>(start),
                         whole.payload.begin() +
                             static_cast<std::ptrdiff_t>(std::min(c.payload, start + c.gso_size)));
      seg.seq = c.spec.seq + static_cast<std::uint32_t>(start);
      seg.ip_id = static_cast<std::uint16_t>(c.spec.ip_id + i);
      if (i + 1 < want_count)
        seg.flags &= static_cast<std::uint8_t>(~(testing::kFin | testing::kPsh));
      if (i > 0) seg.flags &= static_cast<std::uint8_t>(~testing::kCwr);
      EXPECT_EQ(out.Packet(i), BuildPacket(seg));
    }
  }
}

// A packet that is not segmented comes through whole, its checksum completed when asked.
TEST(SplitPacketTest, SinglePacketGetsItsChecksumCompleted) {
  for (const PacketSpec& spec : {PacketSpec{.payload = PayloadOf(999)},
                                 PacketSpec{.ipv6 = true, .udp = true, .payload = PayloadOf(77)}}) {
    SCOPED_TRACE(spec.udp ? "udp" : "tcp");
    testing::OffloadPacket in = BuildOffloadPacket(spec, 1400);
    in.hdr.gso_type = kVirtioNetHdrGSONone;
    in.hdr.gso_size = 0;
    Buffers out(1);
    base::Result<std::size_t> got = out.Split(in.hdr, in.packet);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(out.Packet(0), BuildPacket(spec));

    in.hdr.flags = 0;  // nothing to complete: the bytes as they are
    ASSERT_TRUE(out.Split(in.hdr, in.packet).ok());
    EXPECT_EQ(out.Packet(0), in.packet);
  }
}

TEST(SplitPacketTest, MalformedHeadersAreRefused) {
  struct Case {
    std::string name;
    void (*change)(testing::OffloadPacket&);
    std::size_t buffer_size = 2016;
    std::size_t buffers = 128;
    base::Error want = ErrMalformedOffload;
  };
  const std::vector<Case> cases = {
      {"gso size 0", [](testing::OffloadPacket& o) { o.hdr.gso_size = 0; }},
      {"header length past the packet",
       [](testing::OffloadPacket& o) {
         o.hdr.hdr_len = static_cast<std::uint16_t>(o.packet.size() + 1);
       }},
      {"unknown gso type", [](testing::OffloadPacket& o) { o.hdr.gso_type = 2; }},
      {"ufo", [](testing::OffloadPacket& o) { o.hdr.gso_type = 3; }},
      {"ecn bit", [](testing::OffloadPacket& o) { o.hdr.gso_type |= 0x80; }},
      {"tcp6 type on an ipv4 packet",
       [](testing::OffloadPacket& o) { o.hdr.gso_type = kVirtioNetHdrGSOTCPv6; }},
      {"udp type on a tcp packet",
       [](testing::OffloadPacket& o) { o.hdr.gso_type = kVirtioNetHdrGSOUDPL4; }},
      {"tcp data offset past the packet",
       [](testing::OffloadPacket& o) {
         o.packet.resize(50);
         o.packet[32] = 0xf0;  // 60 bytes of TCP header
       }},
      {"not ip", [](testing::OffloadPacket& o) { o.packet[0] = 0x20; }},
      {"ipv4 fragment", [](testing::OffloadPacket& o) { o.packet[6] |= 0x20; }},
      {"checksum past the packet",
       [](testing::OffloadPacket& o) {
         o.hdr.gso_type = kVirtioNetHdrGSONone;
         o.hdr.csum_offset = static_cast<std::uint16_t>(o.packet.size());
       }},
      {"segment larger than its buffer", [](testing::OffloadPacket&) {}, kBufferOffset + 1000},
      {"more segments than buffers", [](testing::OffloadPacket&) {}, 2016, 3, ErrTooManySegments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OffloadPacket in = BuildOffloadPacket({.payload = PayloadOf(5000)}, 1400);
    c.change(in);
    Buffers out(c.buffers, c.buffer_size);
    base::Result<std::size_t> got = out.Split(in.hdr, in.packet);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
    // Counting refuses the same segmented packets from their headers alone.
    if (c.want.Is(ErrMalformedOffload) && in.hdr.gso_type != kVirtioNetHdrGSONone) {
      const base::Result<std::size_t> counted =
          CountSegments(in.hdr, in.packet, c.buffer_size - kBufferOffset);
      ASSERT_FALSE(counted.ok());
      EXPECT_TRUE(counted.error().Is(ErrMalformedOffload)) << counted.error().Message();
    }
  }
}

}  // namespace
}  // namespace cv::wireguard::tun
