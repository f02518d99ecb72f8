// In-place IPv4 rewrites of the source NAT. Each one first proves that the packet is the one its
// pair of tuples describes (first: what the packet shows; second: the values to write: source
// address, and source port or echo identifier), then changes the caller's buffer and repairs
// every checksum the change touches. A rewrite that fails after its checks may have changed
// address bytes already: the caller restores its copy or drops the packet.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "pkg/platform/platct/tuple.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platnat {

using MutableBytes = std::span<std::uint8_t>;

// ParsePacket, refusing anything that is not IPv4 or is a fragment (also the first one) with
// ErrFragmentedPacket.
base::Result<platpacket::Packet> ParseNATIPv4Packet(platpacket::ByteView bytes);

// Outbound packet of a flow: source address and source port (or echo identifier).
base::Error RewriteIPv4Forward(MutableBytes bytes, const platct::Tuple& first,
                               const platct::Tuple& second);
// Inbound reply of a flow: destination address and destination port (or echo identifier).
base::Error RewriteIPv4Reply(MutableBytes bytes, const platct::Tuple& first,
                             const platct::Tuple& second);

// Outbound ICMPv4 error about a reply the local side received on a translated flow: the outer
// source and the quoted destination.
base::Error RewriteRelatedICMPv4Forward(MutableBytes bytes, const platct::Tuple& first,
                                        const platct::Tuple& second);
// Inbound ICMPv4 error quoting a translated packet as it left: the outer destination and the
// quoted source. packet is bytes as parsed by the caller, which has already matched its quote
// against first.
base::Error RewriteRelatedICMPv4(MutableBytes bytes, const platpacket::Packet& packet,
                                 const platct::Tuple& first, const platct::Tuple& second);

// Recomputes the IPv4 header checksum and in full the ICMP, TCP or UDP checksum of transport (a
// view into bytes). A UDP packet sent without checksum keeps none.
base::Error RepairIPv4Checksums(MutableBytes bytes, platpacket::Protocol protocol,
                                platpacket::ByteView transport);

}  // namespace cv::platnat
