#include "wireguard/tun/checksum.h"

#include <bit>
#include <cstring>

namespace cv::wireguard::tun::checksum {

std::uint64_t Add(std::span<const std::uint8_t> data, std::uint64_t sum) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Four independent accumulators of 32-bit words: no carry is lost before 2^32 words.
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; n >= 16; n -= 16, p += 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
  }
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    a += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    b += w;
    n -= 2;
    p += 2;
  }
  if (n == 1) {
    // The odd byte is the high byte of a network-order word.
    const std::uint16_t w =
        std::endian::native == std::endian::little ? p[0] : static_cast<std::uint16_t>(p[0] << 8);
    c += w;
  }
  // Each accumulator is below 2^62; fold them to 32 bits before adding up.
  const auto fold32 = [](std::uint64_t v) { return (v & 0xffffffff) + (v >> 32); };
  return sum + fold32(a) + fold32(b) + fold32(c) + fold32(d);
}

std::uint16_t Fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(sum);
  return std::endian::native == std::endian::little ? __builtin_bswap16(folded) : folded;
}

std::uint64_t PseudoHeader(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                           std::uint8_t protocol, std::uint32_t length) {
  // Zero, protocol and a 16-bit length sum the same as IPv6's 32-bit length and next header
  // (transport lengths stay below 2^16 here).
  const std::uint8_t tail[4] = {0, protocol, static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length)};
  return Add(tail, Add(dst, Add(src)));
}

}  // namespace cv::wireguard::tun::checksum
