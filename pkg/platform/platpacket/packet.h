// The parsed view of one IPv4 or IPv6 packet: addresses, protocol, ports, ICMP fields, TCP flags,
// fragment facts and the byte ranges of the transport header and the payload. Parsing checks
// every length against the bytes present and never copies or changes them: the byte views of a
// Packet point into the caller's buffer, which must outlive them and stay unchanged while they
// are used. Stateless; any thread may parse at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/platpacket/protocol.h"

namespace cv::platpacket {

using ByteView = std::span<const std::uint8_t>;

// The three classes of parse failure; every error of ParsePacket wraps one of them.
extern const base::Error ErrMalformedPacket;                // "malformed packet"
extern const base::Error ErrUnsupportedAddressFamily;       // "unsupported address family"
extern const base::Error ErrUnsupportedIPv6ExtensionChain;  // "unsupported IPv6 extension chain"

// "<kind>: <detail>" ("malformed packet: short tcp header: 12 bytes"), or the kind's text alone
// when the detail is empty. Kind is its cause, so base::Is(err, ErrMalformedPacket) holds.
struct ParseError final : base::ErrorPayload {
  ParseError(base::Error kind, std::string detail);

  std::string Message() const override;
  std::span<const base::Error> Causes() const override { return {&kind, 1}; }

  base::Error kind;
  std::string detail;
};

class TCPPacket;
class UDPPacket;
class ICMPPacket;

struct Packet {
  AddressFamily family{};
  // Plain 4-byte addresses for IPv4 (never IPv4-mapped); IPv6 addresses carry no zone.
  base::Addr src{};
  base::Addr dst{};
  // IPv4 protocol field, or the IPv6 upper-layer protocol at the end of the extension chain.
  platpacket::Protocol protocol{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool has_ports = false;  // a TCP or UDP header was read
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
  std::uint16_t icmp_id = 0;  // identifier of an echo request or reply
  bool has_icmp = false;
  bool has_icmp_id = false;
  platpacket::TCPFlags tcp_flags = 0;
  bool fragmented = false;
  std::uint32_t fragment_offset = 0;  // in bytes
  // From the start of the transport header to the end of the IP payload (cut to the UDP length).
  ByteView transport{};
  // After the transport header.
  ByteView payload{};

  // Protocol 6 with ports: AsTCPPacket gives a view.
  bool HasTCPHeader() const { return protocol == kProtocolTCP && has_ports; }
  // The typed views, when the packet is one. They copy this record (not the packet bytes).
  std::optional<TCPPacket> AsTCPPacket() const;    // protocol 6 with ports
  std::optional<UDPPacket> AsUDPPacket() const;    // protocol 17 with ports
  std::optional<ICMPPacket> AsICMPPacket() const;  // ICMP of the packet's own family
  // This record with both byte views empty, for records that outlive the packet's buffer.
  Packet WithoutByteSlices() const;
};

class TCPPacket : public Packet {
 public:
  // Any bit of flags is set.
  bool HasFlag(platpacket::TCPFlags flags) const { return (tcp_flags & flags) != 0; }
  bool HasSYN() const { return HasFlag(kTCPFlagSYN); }
  // SYN with FIN, SYN with RST, or FIN with RST.
  bool HasInvalidFlags() const { return HasInvalidTCPFlags(tcp_flags); }
  // SYN without FIN, RST and ACK.
  bool IsOpeningSYN() const { return platpacket::IsOpeningSYN(tcp_flags); }
  // SYN and ACK without FIN and RST.
  bool IsSYNACK() const { return platpacket::IsSYNACK(tcp_flags); }
  // ACK without FIN, SYN and RST (PSH, URG, ECE, CWR and data allowed).
  bool IsPlainACK() const { return platpacket::IsPlainACK(tcp_flags); }
  // No payload, at least one flag, and none but FIN, RST and ACK: what a closed flow tolerates.
  bool IsClosedTolerance() const { return payload.empty() && HasOnlyClosingTCPFlags(tcp_flags); }

 private:
  friend struct Packet;
  explicit TCPPacket(const Packet& packet) : Packet(packet) {}
};

class UDPPacket : public Packet {
 private:
  friend struct Packet;
  explicit UDPPacket(const Packet& packet) : Packet(packet) {}
};

class ICMPPacket : public Packet {
 public:
  bool IsEchoRequest() const;  // IPv4 type 8, IPv6 type 128
  bool IsEchoReply() const;    // IPv4 type 0, IPv6 type 129
  bool IsEcho() const { return IsEchoRequest() || IsEchoReply(); }
  bool IsError() const;  // IPv4 types 3, 4, 5, 11, 12; IPv6 types 1 to 4
  // The start of the packet that an error quotes: the transport bytes after the first 8 (type,
  // code, checksum and the 4-byte field after them); none when fewer than 8 are present.
  std::optional<ByteView> ErrorQuoteBytes() const;

 private:
  friend struct Packet;
  explicit ICMPPacket(const Packet& packet) : Packet(packet) {}
};

// Parses one IP packet. Every error is a ParseError. Allocates nothing on success.
base::Result<Packet> ParsePacket(ByteView raw);

}  // namespace cv::platpacket
