// The small value types of a parsed IP packet: its address family, its IP protocol number and the
// TCP flags byte, with the text forms that rules, flow snapshots and logs show.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::platpacket {

// "ipv4" or "ipv6"; the zero value is no family (the empty text).
class AddressFamily {
 public:
  enum class Value : std::uint8_t { kNone, kIPv4, kIPv6 };

  constexpr AddressFamily() = default;
  constexpr explicit AddressFamily(Value value) : value_(value) {}

  // "ipv4", "ipv6" or "".
  std::string_view String() const;

  // The order is that of the texts: "" < "ipv4" < "ipv6".
  friend constexpr auto operator<=>(AddressFamily, AddressFamily) = default;

 private:
  Value value_ = Value::kNone;
};

inline constexpr AddressFamily kFamilyIPv4{AddressFamily::Value::kIPv4};
inline constexpr AddressFamily kFamilyIPv6{AddressFamily::Value::kIPv6};

// The 8-bit IP protocol number (IPv4 protocol field, IPv6 upper-layer next header).
class Protocol {
 public:
  constexpr Protocol() = default;
  constexpr explicit Protocol(std::uint8_t number) : number_(number) {}

  constexpr std::uint8_t Number() const { return number_; }
  // "icmp", "tcp", "udp", "icmpv6" for 1, 6, 17, 58; the decimal number for the others.
  std::string String() const;
  // TCP and UDP carry ports.
  constexpr bool UsesPorts() const { return number_ == 6 || number_ == 17; }
  // Every protocol that the tracker follows by addresses alone: all but ICMP, TCP, UDP, ICMPv6.
  constexpr bool IsNumeric() const {
    return number_ != 1 && number_ != 6 && number_ != 17 && number_ != 58;
  }

  friend constexpr auto operator<=>(Protocol, Protocol) = default;

 private:
  std::uint8_t number_ = 0;
};

inline constexpr Protocol kProtocolICMP{1};
inline constexpr Protocol kProtocolTCP{6};
inline constexpr Protocol kProtocolUDP{17};
inline constexpr Protocol kProtocolICMPv6{58};

// A protocol by name ("tcp", "udp", "icmp", "icmpv6", any case, blanks around ignored) or by
// decimal number below 256. Errors: "empty protocol", "invalid numeric protocol %q",
// "unknown protocol %q" (quoting the text as given).
base::Result<Protocol> ParseProtocol(std::string_view text);

// Byte 13 of a TCP header.
using TCPFlags = std::uint8_t;
inline constexpr TCPFlags kTCPFlagFIN = 0x01;
inline constexpr TCPFlags kTCPFlagSYN = 0x02;
inline constexpr TCPFlags kTCPFlagRST = 0x04;
inline constexpr TCPFlags kTCPFlagPSH = 0x08;
inline constexpr TCPFlags kTCPFlagACK = 0x10;
inline constexpr TCPFlags kTCPFlagURG = 0x20;
inline constexpr TCPFlags kTCPFlagECE = 0x40;
inline constexpr TCPFlags kTCPFlagCWR = 0x80;

// Tests of a flags byte, for callers that hold a Packet rather than a TCPPacket.
// SYN with FIN, SYN with RST, or FIN with RST.
constexpr bool HasInvalidTCPFlags(TCPFlags flags) {
  const bool syn = (flags & kTCPFlagSYN) != 0;
  const bool fin = (flags & kTCPFlagFIN) != 0;
  const bool rst = (flags & kTCPFlagRST) != 0;
  return (syn && fin) || (syn && rst) || (fin && rst);
}
// SYN without FIN, RST and ACK.
constexpr bool IsOpeningSYN(TCPFlags flags) {
  return (flags & kTCPFlagSYN) != 0 && (flags & (kTCPFlagFIN | kTCPFlagRST | kTCPFlagACK)) == 0;
}
// SYN and ACK without FIN and RST.
constexpr bool IsSYNACK(TCPFlags flags) {
  return (flags & kTCPFlagSYN) != 0 && (flags & kTCPFlagACK) != 0 &&
         (flags & (kTCPFlagFIN | kTCPFlagRST)) == 0;
}
// ACK without FIN, SYN and RST (PSH, URG, ECE, CWR allowed).
constexpr bool IsPlainACK(TCPFlags flags) {
  return (flags & kTCPFlagACK) != 0 && (flags & (kTCPFlagFIN | kTCPFlagSYN | kTCPFlagRST)) == 0;
}
// At least one flag, and none but FIN, RST and ACK.
constexpr bool HasOnlyClosingTCPFlags(TCPFlags flags) {
  constexpr TCPFlags kTolerated = kTCPFlagFIN | kTCPFlagRST | kTCPFlagACK;
  return flags != 0 && (flags & ~kTolerated) == 0;
}

}  // namespace cv::platpacket

template <>
struct fmt::formatter<cv::platpacket::AddressFamily> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(cv::platpacket::AddressFamily family, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(family.String(), ctx);
  }
};

template <>
struct fmt::formatter<cv::platpacket::Protocol> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(cv::platpacket::Protocol protocol, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(protocol.String(), ctx);
  }
};
