#include "pkg/platform/platfw/mss_clamp.h"

#include <array>
#include <optional>
#include <vector>

namespace cv::platfw {
namespace {

constexpr std::size_t kTCPHeaderLength = 20;
constexpr std::size_t kChecksumOffset = 16;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNoOp = 1;
constexpr std::uint8_t kOptionMSS = 2;
constexpr std::uint8_t kMSSOptionLength = 4;

std::uint16_t BE16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void PutBE16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
}

// RFC 1071 sum of big-endian 16-bit words, an odd last byte padded with zero; not folded.
class InternetChecksum {
 public:
  void Add(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum_ += BE16(&bytes[i]);
    if (i < bytes.size()) sum_ += std::uint32_t{bytes[i]} << 8;
  }
  void Add32(std::uint32_t value) { sum_ += (value >> 16) + (value & 0xFFFF); }
  std::uint16_t Complement() const {
    std::uint64_t sum = sum_;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

 private:
  std::uint64_t sum_ = 0;
};

std::optional<int> MSSCap(int tunnel_mtu, platpacket::AddressFamily family) {
  int cap = 0;
  if (family == platpacket::kFamilyIPv4) {
    cap = tunnel_mtu - 40;
  } else if (family == platpacket::kFamilyIPv6) {
    cap = tunnel_mtu - 60;
  } else {
    return std::nullopt;
  }
  if (cap < 1 || cap > 65535) return std::nullopt;
  return cap;
}

// The offset of the MSS value within options: the first option of kind 2 and length 4. The walk
// ends at kind 0 and at any option whose length byte is missing, below 2 or past the end.
std::optional<std::size_t> FindMSS(std::span<const std::uint8_t> options) {
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = options[i];
    if (kind == kOptionEnd) return std::nullopt;
    if (kind == kOptionNoOp) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return std::nullopt;
    const std::size_t length = options[i + 1];
    if (length < 2 || i + length > options.size()) return std::nullopt;
    if (kind == kOptionMSS && length == kMSSOptionLength) return i + 2;
    i += length;
  }
  return std::nullopt;
}

void UpdateChecksum(std::span<std::uint8_t> segment, const platpacket::Packet& packet) {
  if (segment.size() < kChecksumOffset + 2) return;
  segment[kChecksumOffset] = 0;
  segment[kChecksumOffset + 1] = 0;
  InternetChecksum sum;
  const std::vector<std::uint8_t> src = packet.src.AsSlice();
  const std::vector<std::uint8_t> dst = packet.dst.AsSlice();
  sum.Add(src);
  sum.Add(dst);
  const auto length = static_cast<std::uint32_t>(segment.size());
  if (packet.family == platpacket::kFamilyIPv4) {
    sum.Add32(platpacket::kProtocolTCP.Number());
    sum.Add32(length & 0xFFFF);
  } else {
    sum.Add32(length);
    sum.Add32(platpacket::kProtocolTCP.Number());
  }
  sum.Add(segment);
  PutBE16(&segment[kChecksumOffset], sum.Complement());
}

}  // namespace

bool MayClampTCPMSS(const platpacket::Packet& packet) {
  if (packet.protocol != platpacket::kProtocolTCP || packet.fragmented || !packet.has_ports) {
    return false;
  }
  const platpacket::TCPFlags flags = packet.tcp_flags;
  return (flags & platpacket::kTCPFlagSYN) &&
         !(flags & (platpacket::kTCPFlagFIN | platpacket::kTCPFlagRST));
}

bool ClampTCPMSS(int tunnel_mtu, std::span<std::uint8_t> raw, const platpacket::Packet& packet) {
  if (!MayClampTCPMSS(packet)) return false;
  const std::optional<int> cap = MSSCap(tunnel_mtu, packet.family);
  if (!cap) return false;

  // The segment must be a view into raw: it is written through raw.
  const auto raw_begin = reinterpret_cast<std::uintptr_t>(raw.data());
  const auto segment_begin = reinterpret_cast<std::uintptr_t>(packet.transport.data());
  if (packet.transport.empty() || segment_begin < raw_begin ||
      segment_begin - raw_begin > raw.size() ||
      packet.transport.size() > raw.size() - (segment_begin - raw_begin)) {
    return false;
  }
  const std::span<std::uint8_t> segment =
      raw.subspan(segment_begin - raw_begin, packet.transport.size());
  if (packet.payload.size() > segment.size()) return false;
  const std::size_t header_length = segment.size() - packet.payload.size();
  if (header_length <= kTCPHeaderLength) return false;

  const std::span<std::uint8_t> options =
      segment.subspan(kTCPHeaderLength, header_length - kTCPHeaderLength);
  const std::optional<std::size_t> mss_at = FindMSS(options);
  if (!mss_at || BE16(&options[*mss_at]) <= *cap) return false;
  PutBE16(&options[*mss_at], static_cast<std::uint16_t>(*cap));
  UpdateChecksum(segment, packet);
  return true;
}

}  // namespace cv::platfw
