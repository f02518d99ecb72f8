// ICMP and ICMPv6 echo messages as a raw socket sends and receives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/base64.h"
#include "base/error.h"

namespace cv::ping {

// An echo request with the identifier, sequence number and payload_size bytes of payload. The
// ICMP checksum is filled in; ICMPv6's is left to the kernel, which computes it for raw sockets.
base::Bytes EchoRequest(bool v6, std::uint16_t id, std::uint16_t seq, std::size_t payload_size);

// The sequence number of an echo reply with this identifier; nothing for any other message.
// An IPv4 raw socket delivers the IP header too, an IPv6 one the ICMPv6 message alone.
std::optional<std::uint16_t> EchoReplySequence(bool v6, std::span<const std::uint8_t> packet,
                                               std::uint16_t id);

// Attaches a socket filter to the raw socket fd that passes only what EchoReplySequence would
// count for id, so the kernel neither queues nor wakes the reader for the host's other ICMP
// traffic (every raw ICMP socket gets a copy of each message).
base::Error FilterEchoReplies(int fd, bool v6, std::uint16_t id);

}  // namespace cv::ping
