// TCP header checks for the firewall's tests, written apart from the clamp so that they check it
// independently. Header-only so that it stays out of the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/platform/platpacket/packet.h"

namespace cv::platfw::testing {

// The one's-complement sum over the pseudo-header and the segment, checksum included, is 0xFFFF
// when the TCP checksum is right.
inline bool TCPChecksumValid(const platpacket::Packet& packet) {
  std::uint64_t sum = 0;
  const auto add = [&sum](std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    }
  };
  add(packet.src.AsSlice());
  add(packet.dst.AsSlice());
  sum += 6 + packet.transport.size();
  add(packet.transport);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// The value of the first MSS option of a TCP segment.
inline std::optional<std::uint16_t> MSSOption(const platpacket::Packet& packet) {
  const std::size_t header = packet.transport.size() - packet.payload.size();
  for (std::size_t i = 20; i + 3 < header;) {
    const std::uint8_t kind = packet.transport[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (kind == 2 && packet.transport[i + 1] == 4) {
      return static_cast<std::uint16_t>(packet.transport[i + 2] << 8 | packet.transport[i + 3]);
    }
    i += std::max<std::size_t>(packet.transport[i + 1], 2);
  }
  return std::nullopt;
}

}  // namespace cv::platfw::testing
