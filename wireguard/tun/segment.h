// Splitting what the host hands over through a TUN file with offloads into the packets the
// engine sends: a segmentation-offload packet becomes segments of gso_size payload bytes with
// their own lengths, IPv4 id and header checksum, TCP sequence numbers and flags, and complete
// TCP/UDP checksums; a checksum the host left to complete is completed. Pure functions, no
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "wireguard/tun/tun.h"
#include "wireguard/tun/virtio_hdr.h"

namespace cv::wireguard::tun {

// The virtio_net_hdr or the packet behind it makes no sense: "malformed offload packet".
extern const base::Error ErrMalformedOffload;

// Splits packet (the bytes after hdr) into out: segment i goes into out[i] from offset on, its
// length into sizes[i]. Returns the number of segments; ErrTooManySegments when there are more
// than min(out.size(), sizes.size()); ErrMalformedOffload for an unknown gso type, a gso size
// of 0, headers past the packet, a segment larger than its buffer or a checksum position
// outside the packet. After an error the contents of out are unspecified.
// The number of segments SplitPacket makes of packet into buffers with room bytes after the
// offset, and the same errors but ErrTooManySegments, from the headers alone; 1 for a packet
// that is not segmented.
base::Result<std::size_t> CountSegments(const VirtioNetHdr& hdr,
                                        std::span<const std::uint8_t> packet, std::size_t room);

base::Result<std::size_t> SplitPacket(const VirtioNetHdr& hdr, std::span<const std::uint8_t> packet,
                                      std::span<const std::span<std::uint8_t>> out,
                                      std::span<std::size_t> sizes, std::size_t offset);

}  // namespace cv::wireguard::tun
