// The TCP MSS clamp: keeps the segments of new TCP connections within the tunnel MTU by lowering
// the MSS option of SYN segments in place and fixing the TCP checksum. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "pkg/platform/platpacket/packet.h"

namespace cv::platfw {

// Lowers the MSS option of a SYN (or SYN-ACK) segment to tunnel_mtu - 40 (IPv4) or
// tunnel_mtu - 60 (IPv6) when it is higher; true when the packet was changed. packet is the
// parse of raw; a packet whose views lie outside raw is left alone. The length never changes.
bool ClampTCPMSS(int tunnel_mtu, std::span<std::uint8_t> raw, const platpacket::Packet& packet);

// Whether ClampTCPMSS may change the packet: an unfragmented TCP segment with SYN and without
// FIN or RST.
bool MayClampTCPMSS(const platpacket::Packet& packet);

}  // namespace cv::platfw
