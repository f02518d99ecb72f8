// Flow tuples: the key by which the connection tracker knows a flow, taken from a packet of the
// flow itself (TupleFromPacket) or from the packet that an ICMP error quotes (RelatedTuple).
// Plain values; every function here is pure and safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platct {

// What the tracker follows of a flow.
enum Kind : std::uint8_t {
  KindUDP = 1,       // addresses, protocol 17, ports
  KindICMPEcho = 2,  // addresses, protocol 1 or 58, echo identifier, echo-reply flag
  KindNumeric = 3,   // addresses and protocol
  KindTCP = 4,       // addresses, protocol 6, ports
};

// "udp", "icmp-echo", "numeric", "tcp"; "unknown" for any other value.
std::string_view String(Kind kind);

// A packet's direction within its flow.
enum Direction : std::uint8_t {
  DirectionForward = 1,  // as the packet that opened the flow
  DirectionReply = 2,
};

// Fields that the kind does not use are zero.
struct Tuple {
  platct::Kind kind{};
  platpacket::AddressFamily family{};
  platpacket::Protocol protocol{};
  base::Addr src{};
  base::Addr dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint16_t icmp_id = 0;
  bool echo_reply = false;

  // Addresses and ports swapped; the echo-reply flag flipped for icmp-echo tuples only, so an
  // echo request's tuple reversed is its reply's.
  Tuple Reverse() const;
  // The source or destination port for udp and tcp, the echo identifier for icmp-echo, else 0.
  std::uint16_t SourceValue() const;
  std::uint16_t DestinationValue() const;
  // 64-bit FNV-1a over kind, protocol, address bytes, ports, identifier and flag (std::hash).
  std::uint64_t Hash() const;

  friend bool operator==(const Tuple&, const Tuple&) = default;
  friend std::strong_ordering operator<=>(const Tuple&, const Tuple&) = default;
};

// The tuple of the flow that the packet belongs to: tcp and udp with ports, an ICMP echo request
// or reply with its identifier, any protocol other than ICMP, TCP, UDP and ICMPv6 by addresses.
// ErrUnsupportedTrackingProtocol for anything else (later fragments, ICMP errors and other ICMP
// messages, truncated headers).
base::Result<Tuple> TupleFromPacket(const platpacket::Packet& packet);
// The same into tuple (a packet path keeps it in place instead of moving it out of a Result); on
// an error its contents are unspecified.
base::Error TupleFromPacket(const platpacket::Packet& packet, Tuple& tuple);

// The packet is an ICMP or ICMPv6 error of its own family.
bool IsICMPError(const platpacket::Packet& packet);

// For an ICMP error on its way back to the sender of the packet it quotes: the tuple of that
// quoted packet as its sender sent it. Reads nothing beyond the quoted bytes.
std::optional<Tuple> RelatedTuple(const platpacket::Packet& packet);

}  // namespace cv::platct

template <>
struct std::hash<cv::platct::Tuple> {
  std::size_t operator()(const cv::platct::Tuple& tuple) const noexcept {
    return static_cast<std::size_t>(tuple.Hash());
  }
};
