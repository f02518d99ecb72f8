// For tests and benchmarks of the offload code: IPv4/IPv6 TCP and UDP packets built from
// scratch, with checksums computed the slow, obvious way (independent of checksum.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wireguard/tun/virtio_hdr.h"

namespace cv::wireguard::tun::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
// A TCP timestamps option (NOP, NOP, kind 8) for packets that carry options.
inline const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};

struct PacketSpec {
  bool ipv6 = false;
  bool udp = false;
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 5001;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t window = 512;
  std::uint16_t ip_id = 100;
  std::uint8_t ttl = 64;
  Bytes tcp_options = {};  // a multiple of 4 bytes
  Bytes payload = {};
  std::uint8_t src_last = 1;  // last byte of the source address
};

inline void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t SlowSum(const Bytes& b, std::size_t from, std::size_t to,
                             std::uint32_t sum = 0) {
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The pseudo-header sum of packet p whose transport header starts at l4.
inline std::uint16_t SlowPseudoSum(const Bytes& p, bool ipv6, std::size_t l4, std::uint8_t proto) {
  const std::size_t addrs = ipv6 ? 8 : 12;
  const std::size_t addrs_end = ipv6 ? 40 : 20;
  return SlowSum(p, addrs, addrs_end, proto + static_cast<std::uint32_t>(p.size() - l4));
}

// A complete packet: lengths and checksums filled in.
inline Bytes BuildPacket(const PacketSpec& s) {
  const std::size_t ip_len = s.ipv6 ? 40 : 20;
  const std::size_t l4_len = s.udp ? 8 : 20 + s.tcp_options.size();
  Bytes p(ip_len + l4_len + s.payload.size());
  const std::uint8_t proto = s.udp ? 17 : 6;
  if (s.ipv6) {
    p[0] = 0x60;
    Put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
    p[6] = proto;
    p[7] = s.ttl;
    p[8] = 0xfd;
    p[23] = s.src_last;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<std::uint32_t>(p.size()));
    Put16(p, 4, s.ip_id);
    p[6] = 0x40;  // don't fragment
    p[8] = s.ttl;
    p[9] = proto;
    p[12] = 10;
    p[15] = s.src_last;
    p[16] = 10;
    p[19] = 2;
    Put16(p, 10, static_cast<std::uint16_t>(~SlowSum(p, 0, 20)));
  }
  const std::size_t l4 = ip_len;
  Put16(p, l4, s.src_port);
  Put16(p, l4 + 2, s.dst_port);
  std::size_t check = l4 + 6;
  if (s.udp) {
    Put16(p, l4 + 4, static_cast<std::uint32_t>(p.size() - l4));
  } else {
    Put16(p, l4 + 4, s.seq >> 16);
    Put16(p, l4 + 6, s.seq);
    Put16(p, l4 + 8, s.ack >> 16);
    Put16(p, l4 + 10, s.ack);
    p[l4 + 12] = static_cast<std::uint8_t>(l4_len / 4 << 4);
    p[l4 + 13] = s.flags;
    Put16(p, l4 + 14, s.window);
    std::copy(s.tcp_options.begin(), s.tcp_options.end(), p.begin() + l4 + 20);
    check = l4 + 16;
  }
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + l4 + l4_len);
  std::uint16_t sum =
      static_cast<std::uint16_t>(~SlowSum(p, l4, p.size(), SlowPseudoSum(p, s.ipv6, l4, proto)));
  if (sum == 0 && s.udp) sum = 0xffff;
  Put16(p, check, sum);
  return p;
}

inline Bytes PayloadOf(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

// What a host with offloads hands over for the whole of spec: the packet with the total
// length, the transport checksum field holding only the pseudo-header sum, and a
// virtio_net_hdr asking for segments of gso_size.
struct OffloadPacket {
  VirtioNetHdr hdr;
  Bytes packet;
};

inline OffloadPacket BuildOffloadPacket(const PacketSpec& s, std::uint16_t gso_size) {
  OffloadPacket o{.hdr = {}, .packet = BuildPacket(s)};
  const std::size_t l4 = s.ipv6 ? 40 : 20;
  const std::size_t check = l4 + (s.udp ? 6 : 16);
  Put16(o.packet, check, SlowPseudoSum(o.packet, s.ipv6, l4, s.udp ? 17 : 6));
  o.hdr.flags = kVirtioNetHdrFNeedsCsum;
  o.hdr.gso_type = s.udp    ? kVirtioNetHdrGSOUDPL4
                   : s.ipv6 ? kVirtioNetHdrGSOTCPv6
                            : kVirtioNetHdrGSOTCPv4;
  o.hdr.hdr_len = static_cast<std::uint16_t>(l4 + (s.udp ? 8 : 20 + s.tcp_options.size()));
  o.hdr.gso_size = gso_size;
  o.hdr.csum_start = static_cast<std::uint16_t>(l4);
  o.hdr.csum_offset = s.udp ? 6 : 16;
  return o;
}

}  // namespace cv::wireguard::tun::testing
