// The virtio_net_hdr that a TUN file opened with offloads puts in front of every packet in both
// directions: whether the packet is a segmentation-offload packet (a TCP or UDP packet of up to
// 64 KiB to be cut into segments of gso_size payload bytes) and which checksum is left to
// complete. Fields are in the machine's byte order (the TUN driver's native-endian format).
// Layout and values are the kernel's (linux/virtio_net.h, which C++ cannot include: it names a
// field "class").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace cv::wireguard::tun {

struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;      // bytes of headers in front of the payload
  std::uint16_t gso_size = 0;     // payload bytes per segment
  std::uint16_t csum_start = 0;   // where the checksummed region starts
  std::uint16_t csum_offset = 0;  // where the checksum goes, from csum_start
};

inline constexpr std::size_t kVirtioNetHdrSize = 10;
static_assert(sizeof(VirtioNetHdr) == kVirtioNetHdrSize);

inline constexpr std::uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr std::uint8_t kVirtioNetHdrGSONone = 0;
inline constexpr std::uint8_t kVirtioNetHdrGSOTCPv4 = 1;
inline constexpr std::uint8_t kVirtioNetHdrGSOTCPv6 = 4;
inline constexpr std::uint8_t kVirtioNetHdrGSOUDPL4 = 5;

inline VirtioNetHdr DecodeVirtioNetHdr(std::span<const std::uint8_t, kVirtioNetHdrSize> bytes) {
  VirtioNetHdr hdr;
  std::memcpy(&hdr, bytes.data(), kVirtioNetHdrSize);
  return hdr;
}

inline void EncodeVirtioNetHdr(const VirtioNetHdr& hdr,
                               std::span<std::uint8_t, kVirtioNetHdrSize> bytes) {
  std::memcpy(bytes.data(), &hdr, kVirtioNetHdrSize);
}

}  // namespace cv::wireguard::tun
