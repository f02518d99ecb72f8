#include "wireguard/tun/coalesce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/tun/packet_testing.h"
#include "wireguard/tun/segment.h"

namespace cv::wireguard::tun {
namespace {

using testing::BuildPacket;
using testing::Bytes;
using testing::kTimestamps;
using testing::PacketSpec;
using testing::PayloadOf;

// What the coalescer writes, one entry per write to the TUN file; udp as the host allows.
std::vector<Bytes> Coalesce(const std::vector<Bytes>& packets, bool udp = false) {
  std::vector<Coalescer::Packet> in(packets.begin(), packets.end());
  Coalescer c(udp);
  c.Plan(in);
  std::vector<Bytes> out;
  std::size_t members = 0;
  for (std::size_t k = 0; k < c.Units(); ++k) {
    Bytes& write = out.emplace_back();
    for (const auto& part : c.Parts(k)) write.insert(write.end(), part.begin(), part.end());
    members += c.Members(k);
  }
  EXPECT_EQ(members, packets.size());
  return out;
}

Bytes Hdr(const VirtioNetHdr& hdr) {
  Bytes b(kVirtioNetHdrSize);
  EncodeVirtioNetHdr(hdr, std::span(b).first<kVirtioNetHdrSize>());
  return b;
}

Bytes Alone(const Bytes& packet) {
  Bytes b = Hdr({});
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

// Segments of spec's flow with payloads of the given sizes, one after the other.
std::vector<Bytes> Segments(PacketSpec spec, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t size : sizes) {
    spec.payload = PayloadOf(size, static_cast<std::uint8_t>(spec.seq));
    out.push_back(BuildPacket(spec));
    spec.seq += static_cast<std::uint32_t>(size);
    ++spec.ip_id;
  }
  return out;
}

// The coalesced packet is the first segment's headers with the total length and the last
// one's PSH, then every payload in order, behind a virtio_net_hdr asking for segmentation.
TEST(CoalescerTest, InOrderSegmentsBecomeTheirConcatenation) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    const PacketSpec spec{.ipv6 = ipv6, .tcp_options = kTimestamps};
    std::vector<Bytes> segments = Segments(spec, {1368, 1368, 1368, 500});
    const std::size_t last = segments.size() - 1;
    segments[last] = [&] {
      PacketSpec s = spec;
      s.seq += 1368 * 3;
      s.ip_id = static_cast<std::uint16_t>(s.ip_id + 3);
      s.flags |= testing::kPsh;
      s.payload = PayloadOf(500, static_cast<std::uint8_t>(s.seq));
      return BuildPacket(s);
    }();

    PacketSpec whole = spec;
    whole.flags |= testing::kPsh;
    for (const Bytes& s : segments) {
      whole.payload.insert(whole.payload.end(),
                           s.end() - static_cast<std::ptrdiff_t>(s.size() - (ipv6 ? 72 : 52)),
                           s.end());
    }
    Bytes want_packet = BuildPacket(whole);
    const std::size_t l4 = ipv6 ? 40 : 20;
    testing::Put16(want_packet, l4 + 16, testing::SlowPseudoSum(want_packet, ipv6, l4, 6));
    Bytes want = Hdr({.flags = kVirtioNetHdrFNeedsCsum,
                      .gso_type = ipv6 ? kVirtioNetHdrGSOTCPv6 : kVirtioNetHdrGSOTCPv4,
                      .hdr_len = static_cast<std::uint16_t>(l4 + 32),
                      .gso_size = 1368,
                      .csum_start = static_cast<std::uint16_t>(l4),
                      .csum_offset = 16});
    want.insert(want.end(), want_packet.begin(), want_packet.end());

    EXPECT_EQ(Coalesce(segments), std::vector<Bytes>{want});
  }
}

// What keeps a segment from joining the one before it: it goes out as a packet of its own.
TEST(CoalescerTest, SegmentsThatDoNotFitGoOutAlone) {
  struct Case {
    std::string name;
    void (*change)(PacketSpec&);
    void (*corrupt)(Bytes&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"sequence gap", [](PacketSpec& s) { s.seq += 1; }},
      {"other ttl", [](PacketSpec& s) { s.ttl = 63; }},
      {"other ack", [](PacketSpec& s) { s.ack += 1; }},
      {"other window", [](PacketSpec& s) { s.window += 1; }},
      {"other options", [](PacketSpec& s) { s.tcp_options[11] = 4; }},
      {"fin", [](PacketSpec& s) { s.flags |= testing::kFin; }},
      {"syn", [](PacketSpec& s) { s.flags = testing::kSyn | testing::kAck; }},
      {"no ack", [](PacketSpec& s) { s.flags = testing::kPsh; }},
      {"no payload", [](PacketSpec& s) { s.payload.clear(); }},
      {"larger than the first", [](PacketSpec& s) { s.payload = PayloadOf(1369); }},
      {"bad tcp checksum", [](PacketSpec&) {}, [](Bytes& p) { p[p.size() - 1] ^= 1; }},
      {"bad ip checksum", [](PacketSpec&) {}, [](Bytes& p) { p[10] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketSpec spec{.tcp_options = kTimestamps, .payload = PayloadOf(1368)};
    const Bytes first = BuildPacket(spec);
    PacketSpec next_spec = spec;
    next_spec.seq += 1368;
    c.change(next_spec);
    Bytes next = BuildPacket(next_spec);
    if (c.corrupt) c.corrupt(next);
    EXPECT_EQ(Coalesce({first, next}), (std::vector<Bytes>{Alone(first), Alone(next)}));
  }
}

// Flows coalesce apart from each other; within a flow nothing overtakes: a packet that cannot
// join ends its flow's run, and what follows it starts a new one after it.
TEST(CoalescerTest, FlowsKeepTheirOrder) {
  const PacketSpec a{.payload = PayloadOf(1000)};
  const PacketSpec b{.src_port = 40001, .payload = PayloadOf(1000)};
  const std::vector<Bytes> a_data = Segments(a, {1000, 1000, 1000, 1000});
  const std::vector<Bytes> b_data = Segments(b, {1000, 1000});
  PacketSpec a_fin = a;
  a_fin.seq += 2000;
  a_fin.flags |= testing::kFin;
  a_fin.payload.clear();
  const Bytes fin = BuildPacket(a_fin);
  const Bytes udp = BuildPacket({.udp = true, .payload = PayloadOf(100)});

  const std::vector<Bytes> out =
      Coalesce({a_data[0], b_data[0], a_data[1], udp, fin, b_data[1], a_data[2], a_data[3]});
  // a0+a1, b0+b1, udp, fin, a2+a3: the runs by their first packet.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].size(), kVirtioNetHdrSize + 40 + 2000);
  EXPECT_EQ(out[1].size(), kVirtioNetHdrSize + 40 + 2000);
  EXPECT_EQ(out[1][kVirtioNetHdrSize + 21], 0x41);  // b's source port 40001
  EXPECT_EQ(out[2], Alone(udp));
  EXPECT_EQ(out[3], Alone(fin));
  EXPECT_EQ(out[4].size(), kVirtioNetHdrSize + 40 + 2000);
}

// A segment shorter than the first ends the run; so does the largest packet the kernel takes.
TEST(CoalescerTest, RunsEndAtAShortSegmentAndAtTheSizeLimit) {
  const PacketSpec spec{.payload = PayloadOf(1400)};
  EXPECT_EQ(Coalesce(Segments(spec, {1400, 700, 1400})).size(), 2u);
  std::vector<std::size_t> sizes(60, 1400);  // 84,000 bytes: more than 64 KiB
  const std::vector<Bytes> out = Coalesce(Segments(spec, sizes));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_LE(out[0].size(), kVirtioNetHdrSize + 65535);
  EXPECT_EQ(out[0].size(), kVirtioNetHdrSize + 40 + 46 * 1400);
}

// Splitting what the host hands over and coalescing the segments again gives back the host's
// packet (with a complete pseudo-header sum for the host to finish), for TCP and, where the host
// takes it, UDP.
TEST(CoalescerTest, SplitThenCoalesceGivesBackThePacket) {
  struct Case {
    std::string name;
    PacketSpec spec;
    std::uint16_t gso_size;
  };
  const Case cases[] = {
      {"tcp ipv6", {.ipv6 = true, .tcp_options = kTimestamps, .payload = PayloadOf(60000)}, 1368},
      {"udp ipv4", {.udp = true, .payload = PayloadOf(40000)}, 1392},
      {"udp ipv6", {.ipv6 = true, .udp = true, .payload = PayloadOf(40000)}, 1372},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::OffloadPacket in = testing::BuildOffloadPacket(c.spec, c.gso_size);
    std::vector<Bytes> storage(64, Bytes(2016));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(64);
    base::Result<std::size_t> n = SplitPacket(in.hdr, in.packet, bufs, sizes, 0);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    std::vector<Bytes> segments;
    for (std::size_t i = 0; i < *n; ++i)
      segments.emplace_back(storage[i].begin(),
                            storage[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));

    Bytes want = Hdr(in.hdr);
    want.insert(want.end(), in.packet.begin(), in.packet.end());
    EXPECT_EQ(Coalesce(segments, true), std::vector<Bytes>{want});
  }
}

// UDP datagrams join only where the host takes UDP segmentation, and only those of one flow
// with equal sizes, the same headers and checksums that are there and valid.
TEST(CoalescerTest, UDPDatagramsJoinWhereTheHostTakesThem) {
  struct Case {
    std::string name;
    bool udp_on;
    void (*change)(PacketSpec&);
    void (*corrupt)(Bytes&) = nullptr;
    bool joins = false;
  };
  const std::vector<Case> cases = {
      {"equal datagrams", true, [](PacketSpec&) {}, nullptr, true},
      {"a shorter last one", true, [](PacketSpec& s) { s.payload.resize(300); }, nullptr, true},
      {"host without UDP segmentation", false, [](PacketSpec&) {}},
      {"larger than the first", true, [](PacketSpec& s) { s.payload = PayloadOf(1201); }},
      {"other port", true, [](PacketSpec& s) { s.src_port = 40001; }},
      {"other ttl", true, [](PacketSpec& s) { s.ttl = 63; }},
      {"bad checksum", true, [](PacketSpec&) {}, [](Bytes& p) { p[p.size() - 1] ^= 1; }},
      {"no checksum", true, [](PacketSpec&) {}, [](Bytes& p) { p[26] = p[27] = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketSpec spec{.udp = true, .payload = PayloadOf(1200)};
    const Bytes first = BuildPacket(spec);
    PacketSpec next_spec = spec;
    next_spec.ip_id = static_cast<std::uint16_t>(spec.ip_id + 1);
    next_spec.payload = PayloadOf(1200, 9);
    c.change(next_spec);
    Bytes next = BuildPacket(next_spec);
    if (c.corrupt) c.corrupt(next);
    if (!c.joins) {
      EXPECT_EQ(Coalesce({first, next}, c.udp_on), (std::vector<Bytes>{Alone(first), Alone(next)}));
      continue;
    }
    PacketSpec whole = spec;
    whole.payload.insert(whole.payload.end(), next_spec.payload.begin(), next_spec.payload.end());
    const testing::OffloadPacket want_packet = testing::BuildOffloadPacket(whole, 1200);
    Bytes want = Hdr(want_packet.hdr);
    want.insert(want.end(), want_packet.packet.begin(), want_packet.packet.end());
    EXPECT_EQ(Coalesce({first, next}, true), std::vector<Bytes>{want});
  }
}

}  // namespace
}  // namespace cv::wireguard::tun
