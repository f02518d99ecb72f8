#include "wireguard/tun/segment.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wireguard/tun/checksum.h"
#include "wireguard/tun/ip_header.h"

namespace cv::wireguard::tun {

const base::Error ErrMalformedOffload = base::Error::New("malformed offload packet");

namespace {

using checksum::Get16;
using checksum::Get32;
using checksum::Put16;
using checksum::Put32;

// Where the headers of a segmentation-offload packet end and what they are.
struct Layout {
  bool ipv4 = false;
  std::size_t ip_len = 0;       // IP header
  std::size_t headers_len = 0;  // IP and transport headers
  std::uint8_t protocol = 0;
};

base::Result<Layout> ParseLayout(const VirtioNetHdr& hdr, std::span<const std::uint8_t> packet) {
  Layout l;
  const std::uint8_t* p = packet.data();
  if (packet.size() >= 20 && p[0] >> 4 == 4) {
    l.ipv4 = true;
    l.ip_len = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    l.protocol = p[9];
    // A fragment cannot be segmented.
    if (l.ip_len < 20 || (Get16(p + 6) & 0x3fff) != 0) return ErrMalformedOffload;
  } else if (packet.size() >= 40 && p[0] >> 4 == 6) {
    l.ip_len = 40;
    l.protocol = p[6];  // extension headers are not offloaded to us
  } else {
    return ErrMalformedOffload;
  }
  switch (hdr.gso_type) {
    case kVirtioNetHdrGSOTCPv4:
    case kVirtioNetHdrGSOTCPv6:
      if (l.protocol != kProtoTCP || l.ipv4 != (hdr.gso_type == kVirtioNetHdrGSOTCPv4)) {
        return ErrMalformedOffload;
      }
      if (packet.size() < l.ip_len + 20) return ErrMalformedOffload;
      l.headers_len = l.ip_len + static_cast<std::size_t>(p[l.ip_len + 12] >> 4) * 4;
      if (l.headers_len < l.ip_len + 20) return ErrMalformedOffload;
      break;
    case kVirtioNetHdrGSOUDPL4:
      if (l.protocol != kProtoUDP) return ErrMalformedOffload;
      l.headers_len = l.ip_len + 8;
      break;
    default:
      return ErrMalformedOffload;
  }
  if (l.headers_len > packet.size() || hdr.hdr_len > packet.size()) return ErrMalformedOffload;
  return l;
}

// Copies a packet that is not segmented, cut to the room like any read, and completes the
// checksum the host left at csum_start + csum_offset (the field holds the pseudo-header sum,
// the region runs to the end of the packet).
base::Result<std::size_t> CopySingle(const VirtioNetHdr& hdr, std::span<const std::uint8_t> packet,
                                     std::span<std::uint8_t> room, std::size_t& size) {
  size = std::min(packet.size(), room.size());
  std::memcpy(room.data(), packet.data(), size);
  if (!(hdr.flags & kVirtioNetHdrFNeedsCsum)) return 1;
  const std::size_t field = std::size_t{hdr.csum_start} + hdr.csum_offset;
  if (hdr.csum_start >= packet.size() || field + 2 > packet.size()) return ErrMalformedOffload;
  auto sum =
      static_cast<std::uint16_t>(~checksum::Fold(checksum::Add(packet.subspan(hdr.csum_start))));
  // UDP sends a computed 0 as all ones (0 means no checksum).
  if (sum == 0 && hdr.csum_offset == 6) sum = 0xffff;
  if (field + 2 <= size) Put16(room.data() + field, sum);
  return 1;
}

// The segment count of a segmentation-offload packet, whose largest segment must fit in room.
base::Result<std::size_t> SegmentCount(const VirtioNetHdr& hdr, const Layout& l,
                                       std::size_t packet_size, std::size_t room) {
  if (hdr.gso_size == 0) return ErrMalformedOffload;
  const std::size_t payload = packet_size - l.headers_len;
  if (l.headers_len + std::min<std::size_t>(hdr.gso_size, payload) > room) {
    return ErrMalformedOffload;
  }
  return std::max<std::size_t>(1, (payload + hdr.gso_size - 1) / hdr.gso_size);
}

}  // namespace

base::Result<std::size_t> CountSegments(const VirtioNetHdr& hdr,
                                        std::span<const std::uint8_t> packet, std::size_t room) {
  if (hdr.gso_type == kVirtioNetHdrGSONone) return 1;
  CV_ASSIGN_OR_RETURN(const Layout l, ParseLayout(hdr, packet));
  return SegmentCount(hdr, l, packet.size(), room);
}

base::Result<std::size_t> SplitPacket(const VirtioNetHdr& hdr, std::span<const std::uint8_t> packet,
                                      std::span<const std::span<std::uint8_t>> out,
                                      std::span<std::size_t> sizes, std::size_t offset) {
  const std::size_t slots = std::min(out.size(), sizes.size());
  if (slots == 0) return ErrTooManySegments;
  if (out[0].size() <= offset) return ErrMalformedOffload;
  if (hdr.gso_type == kVirtioNetHdrGSONone) {
    return CopySingle(hdr, packet, out[0].subspan(offset), sizes[0]);
  }
  CV_ASSIGN_OR_RETURN(const Layout l, ParseLayout(hdr, packet));
  // Each segment's room is checked below, buffer by buffer.
  CV_ASSIGN_OR_RETURN(const std::size_t count, SegmentCount(hdr, l, packet.size(), SIZE_MAX));
  if (count > slots) return ErrTooManySegments;
  const std::size_t payload = packet.size() - l.headers_len;

  const std::uint8_t* src = packet.data();
  const std::size_t transport = l.ip_len;
  const bool tcp = l.protocol == kProtoTCP;
  const std::span<const std::uint8_t> src_addr = packet.subspan(l.ipv4 ? 12 : 8, l.ipv4 ? 4 : 16);
  const std::span<const std::uint8_t> dst_addr = packet.subspan(l.ipv4 ? 16 : 24, l.ipv4 ? 4 : 16);
  const std::uint16_t ip_id = l.ipv4 ? Get16(src + 4) : 0;
  const std::uint32_t seq = tcp ? Get32(src + transport + 4) : 0;
  const std::uint8_t tcp_flags = tcp ? src[transport + 13] : 0;

  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * hdr.gso_size;
    const std::size_t length =
        std::min<std::size_t>(hdr.gso_size, payload - std::min(payload, start));
    const std::size_t total = l.headers_len + length;
    if (out[i].size() < offset || out[i].size() - offset < total) return ErrMalformedOffload;
    std::uint8_t* seg = out[i].data() + offset;
    std::memcpy(seg, src, l.headers_len);
    std::memcpy(seg + l.headers_len, src + l.headers_len + start, length);

    if (l.ipv4) {
      Put16(seg + 2, static_cast<std::uint16_t>(total));
      Put16(seg + 4, static_cast<std::uint16_t>(ip_id + i));
      Put16(seg + 10, 0);
      Put16(seg + 10, static_cast<std::uint16_t>(~checksum::Fold(checksum::Add({seg, l.ip_len}))));
    } else {
      Put16(seg + 4, static_cast<std::uint16_t>(total - 40));
    }
    const std::size_t transport_len = total - transport;
    std::uint8_t* th = seg + transport;
    std::size_t check_at = 6;
    if (tcp) {
      Put32(th + 4, static_cast<std::uint32_t>(seq + start));
      std::uint8_t flags = tcp_flags;
      if (i + 1 < count) flags = static_cast<std::uint8_t>(flags & ~(kTCPFin | kTCPPsh));
      if (i > 0) flags = static_cast<std::uint8_t>(flags & ~kTCPCwr);
      th[13] = flags;
      check_at = 16;
    } else {
      Put16(th + 4, static_cast<std::uint16_t>(transport_len));
    }
    Put16(th + check_at, 0);
    const std::uint64_t sum = checksum::Add(
        {th, transport_len}, checksum::PseudoHeader(src_addr, dst_addr, l.protocol,
                                                    static_cast<std::uint32_t>(transport_len)));
    std::uint16_t check = static_cast<std::uint16_t>(~checksum::Fold(sum));
    if (check == 0 && !tcp) check = 0xffff;
    Put16(th + check_at, check);
    sizes[i] = total;
  }
  return count;
}

}  // namespace cv::wireguard::tun
