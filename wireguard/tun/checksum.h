// Internet checksums (RFC 1071) for the offload code: sums are kept in the machine's byte order,
// unfolded, so partial sums of even-length pieces simply add up; Fold turns a sum into the
// 16-bit value in network order as a number.
#pragma once

#include <cstdint>
#include <span>

namespace cv::wireguard::tun::checksum {

// The ones' complement sum of data added to sum. Only the last piece of a checksummed region
// may have an odd length.
std::uint64_t Add(std::span<const std::uint8_t> data, std::uint64_t sum = 0);

// The folded 16-bit sum (not complemented).
std::uint16_t Fold(std::uint64_t sum);

// The sum of the TCP/UDP pseudo-header: source and destination address (4 or 16 bytes each),
// protocol and the transport length.
std::uint64_t PseudoHeader(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                           std::uint8_t protocol, std::uint32_t length);

// Reads and writes a 16-bit or 32-bit value in network order.
inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace cv::wireguard::tun::checksum
