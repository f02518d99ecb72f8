// IP protocol numbers and TCP flag bits that the segmentation and coalescing code reads and sets.
#pragma once

#include <cstdint>

namespace cv::wireguard::tun {

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

inline constexpr std::uint8_t kTCPFin = 0x01;
inline constexpr std::uint8_t kTCPPsh = 0x08;
inline constexpr std::uint8_t kTCPAck = 0x10;
inline constexpr std::uint8_t kTCPCwr = 0x80;

}  // namespace cv::wireguard::tun
