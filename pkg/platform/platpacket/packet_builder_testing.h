// Raw packet bytes for tests and benchmarks: IPv4 and IPv6 headers around TCP, UDP and ICMP
// headers. Checksums are left zero (the parser does not verify them). Header-only so that it
// stays out of the library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/netip.h"

namespace cv::platpacket::testing {

using Bytes = std::vector<std::uint8_t>;

inline void PutBE16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct IPv4Options {
  std::uint16_t fragment = 0;                   // flags and offset field (bytes 6-7)
  Bytes options{};                              // header options, a multiple of 4 bytes
  std::optional<std::uint16_t> total_length{};  // default: header plus transport
};

inline Bytes IPv4(std::string_view src, std::string_view dst, std::uint8_t protocol,
                  const Bytes& transport, const IPv4Options& opts = {}) {
  const std::size_t header_length = 20 + opts.options.size();
  Bytes out(header_length, 0);
  out[0] = static_cast<std::uint8_t>(0x40 | (header_length / 4));
  PutBE16(out, 2,
          opts.total_length.value_or(static_cast<std::uint16_t>(header_length + transport.size())));
  PutBE16(out, 6, opts.fragment);
  out[8] = 64;
  out[9] = protocol;
  const auto s = base::MustParseAddr(src).As4();
  const auto d = base::MustParseAddr(dst).As4();
  for (int i = 0; i < 4; ++i) {
    out[12 + i] = s[i];
    out[16 + i] = d[i];
  }
  for (std::size_t i = 0; i < opts.options.size(); ++i) out[20 + i] = opts.options[i];
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

// payload holds any extension headers followed by the upper-layer bytes.
inline Bytes IPv6(std::string_view src, std::string_view dst, std::uint8_t next_header,
                  const Bytes& payload) {
  Bytes out(40, 0);
  out[0] = 0x60;
  PutBE16(out, 4, static_cast<std::uint16_t>(payload.size()));
  out[6] = next_header;
  out[7] = 64;
  const auto s = base::MustParseAddr(src).As16();
  const auto d = base::MustParseAddr(dst).As16();
  for (int i = 0; i < 16; ++i) {
    out[8 + i] = s[i];
    out[24 + i] = d[i];
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Hop-by-hop, routing or destination options header of 8 * (1 + length_units) bytes.
inline Bytes IPv6Extension(std::uint8_t next_header, std::uint8_t length_units = 0) {
  Bytes out(8 + 8 * static_cast<std::size_t>(length_units), 0);
  out[0] = next_header;
  out[1] = length_units;
  return out;
}

// offset in bytes (a multiple of 8).
inline Bytes IPv6Fragment(std::uint8_t next_header, std::uint16_t offset, bool more) {
  Bytes out(8, 0);
  out[0] = next_header;
  PutBE16(out, 2, static_cast<std::uint16_t>(offset | (more ? 1 : 0)));
  return out;
}

inline Bytes TCP(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
                 const Bytes& payload = {}, const Bytes& options = {}) {
  Bytes out(20 + options.size(), 0);
  PutBE16(out, 0, src_port);
  PutBE16(out, 2, dst_port);
  out[12] = static_cast<std::uint8_t>((out.size() / 4) << 4);
  out[13] = flags;
  PutBE16(out, 14, 65535);
  for (std::size_t i = 0; i < options.size(); ++i) out[20 + i] = options[i];
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes UDP(std::uint16_t src_port, std::uint16_t dst_port, const Bytes& payload = {}) {
  Bytes out(8, 0);
  PutBE16(out, 0, src_port);
  PutBE16(out, 2, dst_port);
  PutBE16(out, 4, static_cast<std::uint16_t>(8 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// An ICMP or ICMPv6 message: type, code, checksum, the 4-byte field, then body.
inline Bytes ICMP(std::uint8_t type, std::uint8_t code, const Bytes& body = {},
                  std::uint32_t field = 0) {
  Bytes out(8, 0);
  out[0] = type;
  out[1] = code;
  PutBE16(out, 4, static_cast<std::uint16_t>(field >> 16));
  PutBE16(out, 6, static_cast<std::uint16_t>(field));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes Echo(std::uint8_t type, std::uint16_t id, std::uint16_t sequence = 1,
                  const Bytes& payload = {}) {
  return ICMP(type, 0, payload, static_cast<std::uint32_t>(id) << 16 | sequence);
}

inline Bytes Truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

}  // namespace cv::platpacket::testing
