// Internet checksums (RFC 1071) for the NAT rewrites: the IPv4 header checksum, the TCP and UDP
// checksum over the IPv4 pseudo-header, and the incremental update of RFC 1624. Pure functions
// over the caller's bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "pkg/platform/platpacket/packet.h"

namespace cv::platnat {

using WordList = std::span<const std::uint16_t>;

// Recomputes bytes 10-11 over exactly the header length that byte 0 gives (options included).
// Does nothing when header holds fewer than 20 bytes or the header length is below 20 or beyond
// header.
void RepairIPv4HeaderChecksum(std::span<std::uint8_t> header);

// The TCP or UDP checksum of transport (its checksum field zeroed by the caller) under the
// pseudo-header of the IPv4 packet ipv4 (addresses at bytes 12-19) with the given protocol.
std::uint16_t TransportChecksum(platpacket::ByteView ipv4, std::uint8_t protocol,
                                platpacket::ByteView transport);

// RFC 1624 eqn. 3 over the lists read in pairs (old words, new words). An odd number of lists,
// or a pair of unequal length, returns checksum unchanged.
std::uint16_t UpdateChecksum(std::uint16_t checksum, std::initializer_list<WordList> lists);

// The folded one's complement sum of bytes taken as big-endian 16-bit words (a final odd byte is
// the high byte of a word), not complemented.
std::uint16_t OnesComplementSum(platpacket::ByteView bytes);

}  // namespace cv::platnat
