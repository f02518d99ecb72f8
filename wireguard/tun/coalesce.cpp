#include "wireguard/tun/coalesce.h"

#include <cstring>

#include "wireguard/tun/checksum.h"
#include "wireguard/tun/ip_header.h"

namespace cv::wireguard::tun {
namespace {

using checksum::Get16;
using checksum::Get32;
using checksum::Put16;

constexpr std::uint32_t kMaxIPLength = 0xffff;

const std::array<std::uint8_t, kVirtioNetHdrSize> kNoOffload{};

// A TCP or UDP packet as coalescing sees it: IPv4 without options and not a fragment, or IPv6
// without extension headers, with lengths that agree with the packet.
struct L4Packet {
  bool ipv4 = false;
  std::uint8_t protocol = 0;
  std::size_t ip_len = 0;
  std::size_t headers_len = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;  // TCP only
  std::uint8_t flags = 0;
};

bool ParseL4(std::span<const std::uint8_t> p, bool udp, L4Packet& t) {
  const auto wanted = [udp](std::uint8_t protocol) {
    return protocol == kProtoTCP || (udp && protocol == kProtoUDP);
  };
  if (p.size() >= 20 && p[0] == 0x45) {
    if (!wanted(p[9]) || Get16(&p[2]) != p.size() || (Get16(&p[6]) & 0x3fff) != 0) return false;
    t.ipv4 = true;
    t.protocol = p[9];
    t.ip_len = 20;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    if (!wanted(p[6]) || Get16(&p[4]) + 40u != p.size()) return false;
    t.protocol = p[6];
    t.ip_len = 40;
  } else {
    return false;
  }
  if (t.protocol == kProtoUDP) {
    if (p.size() < t.ip_len + 8 || Get16(&p[t.ip_len + 4]) != p.size() - t.ip_len) return false;
    t.headers_len = t.ip_len + 8;
    t.payload = p.size() - t.headers_len;
    return true;
  }
  if (p.size() < t.ip_len + 20) return false;
  t.headers_len = t.ip_len + static_cast<std::size_t>(p[t.ip_len + 12] >> 4) * 4;
  if (t.headers_len < t.ip_len + 20 || t.headers_len > p.size()) return false;
  t.payload = p.size() - t.headers_len;
  t.seq = Get32(&p[t.ip_len + 4]);
  t.flags = p[t.ip_len + 13];
  return true;
}

bool SameFlow(std::span<const std::uint8_t> a, const L4Packet& ta, std::span<const std::uint8_t> b,
              const L4Packet& tb) {
  if (ta.ipv4 != tb.ipv4 || ta.protocol != tb.protocol) return false;
  // Addresses, then ports.
  const std::size_t addr = ta.ipv4 ? 12 : 8;
  const std::size_t addr_len = ta.ipv4 ? 8 : 32;
  return std::memcmp(&a[addr], &b[addr], addr_len) == 0 &&
         std::memcmp(&a[ta.ip_len], &b[tb.ip_len], 4) == 0;
}

// A segment that may be part of a coalesced packet: TCP data with ACK and nothing but PSH
// besides, or a UDP datagram with data and a checksum (an IPv4 one may go without).
bool Mergeable(std::span<const std::uint8_t> p, const L4Packet& t) {
  if (t.protocol == kProtoUDP) return t.payload > 0 && Get16(&p[t.ip_len + 6]) != 0;
  return t.payload > 0 && (t.flags & kTCPAck) && (t.flags & ~(kTCPAck | kTCPPsh)) == 0;
}

// Headers that every segment of a coalesced packet shares with the first one (the flow is
// already known to be the same).
bool SameHeaders(std::span<const std::uint8_t> a, const L4Packet& ta,
                 std::span<const std::uint8_t> b, const L4Packet& tb) {
  if (ta.headers_len != tb.headers_len) return false;
  if (ta.ipv4) {
    // TOS, flags and fragment offset, TTL.
    if (a[1] != b[1] || a[6] != b[6] || a[7] != b[7] || a[8] != b[8]) return false;
  } else {
    // Version, traffic class and flow label; hop limit.
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7]) return false;
  }
  if (ta.protocol == kProtoUDP) return true;
  const std::size_t t = ta.ip_len;
  // Acknowledgment, data offset, window, urgent pointer and options.
  return std::memcmp(&a[t + 8], &b[t + 8], 5) == 0 && std::memcmp(&a[t + 14], &b[t + 14], 2) == 0 &&
         std::memcmp(&a[t + 18], &b[t + 18], ta.headers_len - t - 18) == 0;
}

// The sequence number a TCP segment that follows t starts with; nothing for UDP.
std::uint32_t NextSeq(const L4Packet& t) {
  return t.protocol == kProtoTCP ? t.seq + static_cast<std::uint32_t>(t.payload) : 0;
}

bool ChecksumsValid(std::span<const std::uint8_t> p, const L4Packet& t) {
  if (t.ipv4 && checksum::Fold(checksum::Add(p.first(20))) != 0xffff) return false;
  const std::size_t addr = t.ipv4 ? 12 : 8;
  const std::size_t addr_len = t.ipv4 ? 4 : 16;
  const std::span<const std::uint8_t> segment = p.subspan(t.ip_len);
  const std::uint64_t sum =
      checksum::PseudoHeader(p.subspan(addr, addr_len), p.subspan(addr + addr_len, addr_len),
                             t.protocol, static_cast<std::uint32_t>(segment.size()));
  return checksum::Fold(checksum::Add(segment, sum)) == 0xffff;
}

}  // namespace

void Coalescer::Plan(std::span<const Packet> packets) {
  packets_ = packets.first(std::min(packets.size(), kMaxBatch));
  units_ = 0;
  open_count_ = 0;
  for (std::size_t i = 0; i < packets_.size(); ++i) Add(static_cast<std::uint8_t>(i));
}

void Coalescer::Close(std::size_t open_slot) {
  units_info_[open_[open_slot]].open = false;
  open_[open_slot] = open_[--open_count_];
}

void Coalescer::Add(std::uint8_t index) {
  const Packet p = packets_[index];
  L4Packet t;
  const bool parsed = ParseL4(p, udp_, t);
  if (parsed) {
    for (std::size_t slot = 0; slot < open_count_; ++slot) {
      Unit& u = units_info_[open_[slot]];
      L4Packet head;
      ParseL4(packets_[u.head], udp_, head);
      if (!SameFlow(packets_[u.head], head, p, t)) continue;
      const bool joins =
          Mergeable(p, t) && t.seq == u.next_seq && t.payload <= u.gso_size &&
          u.total + t.payload <= kMaxIPLength && SameHeaders(packets_[u.head], head, p, t) &&
          (u.head_checked || ChecksumsValid(packets_[u.head], head)) && ChecksumsValid(p, t);
      if (!joins) {
        // Whatever comes next of this flow goes after this packet.
        Close(slot);
        break;
      }
      u.head_checked = true;
      next_[u.tail] = index;
      u.tail = index;
      ++u.members;
      u.next_seq = NextSeq(t);
      u.total += static_cast<std::uint32_t>(t.payload);
      if ((t.flags & kTCPPsh) || t.payload < u.gso_size || u.members == kMaxSegments) Close(slot);
      return;
    }
  }
  Unit& u = units_info_[units_];
  u = Unit{.head = index, .tail = index, .members = 1};
  if (parsed && Mergeable(p, t) && !(t.flags & kTCPPsh)) {
    u.open = true;
    u.next_seq = NextSeq(t);
    u.gso_size = static_cast<std::uint16_t>(t.payload);
    u.total = static_cast<std::uint32_t>(p.size());
    open_[open_count_++] = static_cast<std::uint8_t>(units_);
  }
  ++units_;
}

std::span<const Coalescer::Packet> Coalescer::Parts(std::size_t k) {
  const Unit& u = units_info_[k];
  const Packet head = packets_[u.head];
  if (u.members == 1) {
    parts_[0] = kNoOffload;
    parts_[1] = head;
    return std::span(parts_).first(2);
  }
  L4Packet t;
  ParseL4(head, udp_, t);
  const bool udp = t.protocol == kProtoUDP;
  std::uint8_t* ip = header_.data() + kVirtioNetHdrSize;
  std::memcpy(ip, head.data(), t.headers_len);
  if (t.ipv4) {
    Put16(ip + 2, static_cast<std::uint16_t>(u.total));
    Put16(ip + 10, 0);
    Put16(ip + 10, static_cast<std::uint16_t>(~checksum::Fold(checksum::Add({ip, 20}))));
  } else {
    Put16(ip + 4, static_cast<std::uint16_t>(u.total - 40));
  }
  std::uint8_t* th = ip + t.ip_len;
  const auto l4_length = u.total - static_cast<std::uint32_t>(t.ip_len);
  if (udp) {
    Put16(th + 4, static_cast<std::uint16_t>(l4_length));
  } else {
    th[13] = static_cast<std::uint8_t>(th[13] | (packets_[u.tail][t.ip_len + 13] & kTCPPsh));
  }
  // The host completes the checksum from the pseudo-header sum in the field.
  const std::size_t addr = t.ipv4 ? 12 : 8;
  const std::size_t addr_len = t.ipv4 ? 4 : 16;
  const std::uint16_t csum_offset = udp ? 6 : 16;
  Put16(th + csum_offset, checksum::Fold(checksum::PseudoHeader(
                              head.subspan(addr, addr_len), head.subspan(addr + addr_len, addr_len),
                              t.protocol, l4_length)));
  const VirtioNetHdr hdr{
      .flags = kVirtioNetHdrFNeedsCsum,
      .gso_type = udp      ? kVirtioNetHdrGSOUDPL4
                  : t.ipv4 ? kVirtioNetHdrGSOTCPv4
                           : kVirtioNetHdrGSOTCPv6,
      .hdr_len = static_cast<std::uint16_t>(t.headers_len),
      .gso_size = u.gso_size,
      .csum_start = static_cast<std::uint16_t>(t.ip_len),
      .csum_offset = csum_offset,
  };
  EncodeVirtioNetHdr(hdr, std::span(header_).first<kVirtioNetHdrSize>());
  std::size_t n = 0;
  parts_[n++] = std::span(header_).first(kVirtioNetHdrSize + t.headers_len);
  for (std::uint8_t m = u.head;; m = next_[m]) {
    parts_[n++] = packets_[m].subspan(t.headers_len);
    if (m == u.tail) break;
  }
  return std::span(parts_).first(n);
}

}  // namespace cv::wireguard::tun
