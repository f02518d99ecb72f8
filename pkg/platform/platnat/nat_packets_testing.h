// IPv4 packets with correct checksums for the NAT's tests, lab tests and benchmarks, and the
// firewall's calling sequence around the translator. The checksums here are a plain reference
// implementation, independent of the package's own. Header-only so that it stays out of the
// library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "pkg/platform/platct/tracker.h"
#include "pkg/platform/platnat/errors.h"
#include "pkg/platform/platnat/translator.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"

namespace cv::platnat::testing {

using platpacket::testing::Bytes;

// RFC 1071, one word at a time.
inline std::uint32_t ReferenceSum(const std::uint8_t* bytes, std::size_t size,
                                  std::uint32_t sum = 0) {
  for (std::size_t i = 0; i < size; i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < size ? bytes[i + 1] : 0));
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

inline std::size_t HeaderLength(const Bytes& packet) {
  return static_cast<std::size_t>(packet[0] & 0x0F) * 4;
}

inline std::size_t TotalLength(const Bytes& packet) {
  return static_cast<std::size_t>(packet[2] << 8 | packet[3]);
}

// The checksum of the transport bytes of an IPv4 packet (its own field counted as zero).
inline std::uint16_t ReferenceTransportChecksum(const Bytes& packet) {
  const std::size_t start = HeaderLength(packet);
  Bytes transport(packet.begin() + static_cast<std::ptrdiff_t>(start),
                  packet.begin() + static_cast<std::ptrdiff_t>(TotalLength(packet)));
  const std::uint8_t protocol = packet[9];
  std::uint32_t sum = 0;
  if (protocol == 1) {
    transport[2] = transport[3] = 0;
  } else {
    const std::size_t field = protocol == 6 ? 16 : 6;
    transport[field] = transport[field + 1] = 0;
    sum = ReferenceSum(packet.data() + 12, 8) + protocol +
          static_cast<std::uint32_t>(transport.size());
  }
  const auto checksum =
      static_cast<std::uint16_t>(~ReferenceSum(transport.data(), transport.size(), sum));
  return protocol == 17 && checksum == 0 ? 0xFFFF : checksum;
}

inline void ReferenceHeaderChecksum(Bytes& packet, std::size_t offset = 0) {
  packet[offset + 10] = packet[offset + 11] = 0;
  const std::size_t length = static_cast<std::size_t>(packet[offset] & 0x0F) * 4;
  platpacket::testing::PutBE16(
      packet, offset + 10,
      static_cast<std::uint16_t>(~ReferenceSum(packet.data() + offset, length)));
}

// Fills the IPv4 header checksum and the ICMP, TCP or UDP checksum (a UDP packet keeps none
// when udp_checksum is false).
inline Bytes WithChecksums(Bytes packet, bool udp_checksum = true) {
  ReferenceHeaderChecksum(packet);
  const std::size_t start = HeaderLength(packet);
  const std::uint8_t protocol = packet[9];
  if (protocol == 17 && !udp_checksum) return packet;
  const std::size_t field = protocol == 1 ? 2 : protocol == 6 ? 16 : 6;
  platpacket::testing::PutBE16(packet, start + field, ReferenceTransportChecksum(packet));
  return packet;
}

inline Bytes UDP(std::string_view src, std::uint16_t src_port, std::string_view dst,
                 std::uint16_t dst_port, const Bytes& payload = {'q', 'u', 'e', 'r', 'y'}) {
  return WithChecksums(platpacket::testing::IPv4(
      src, dst, 17, platpacket::testing::UDP(src_port, dst_port, payload)));
}

inline Bytes TCP(std::string_view src, std::uint16_t src_port, std::string_view dst,
                 std::uint16_t dst_port, std::uint8_t flags, const Bytes& payload = {}) {
  return WithChecksums(platpacket::testing::IPv4(
      src, dst, 6, platpacket::testing::TCP(src_port, dst_port, flags, payload)));
}

// type 8 (request) or 0 (reply).
inline Bytes Echo(std::string_view src, std::string_view dst, std::uint8_t type, std::uint16_t id,
                  std::uint16_t sequence = 1) {
  return WithChecksums(platpacket::testing::IPv4(
      src, dst, 1, platpacket::testing::Echo(type, id, sequence, {'p', 'i', 'n', 'g'})));
}

// An ICMP error quoting the first quote_length bytes of quoted.
inline Bytes ICMPError(std::string_view src, std::string_view dst, const Bytes& quoted,
                       std::size_t quote_length = 28, std::uint8_t type = 3,
                       std::uint8_t code = 3) {
  return WithChecksums(platpacket::testing::IPv4(
      src, dst, 1,
      platpacket::testing::ICMP(type, code, platpacket::testing::Truncated(quoted, quote_length))));
}

// Every checksum of the packet verifies: IPv4 header, and transport checksum when present.
inline bool ChecksumsValid(const Bytes& packet) {
  if (ReferenceSum(packet.data(), HeaderLength(packet)) != 0xFFFF) return false;
  const std::size_t start = HeaderLength(packet);
  const std::size_t field = packet[9] == 1 ? 2 : packet[9] == 6 ? 16 : 6;
  const auto stored =
      static_cast<std::uint16_t>(packet[start + field] << 8 | packet[start + field + 1]);
  if (packet[9] == 17 && stored == 0) return true;
  return stored == ReferenceTransportChecksum(packet);
}

inline platct::Tuple TupleOf(const Bytes& packet) {
  return *platct::TupleFromPacket(*platpacket::ParsePacket(packet));
}

// What the firewall does with an outbound packet: one tracker transaction around Prepare,
// RewriteForward, the commit with the prepared mapping, and ConfirmForward or Abort (restoring
// the bytes).
struct OutboundResult {
  bool matched = false;
  bool prepared = false;
  base::Error error;  // Prepare's, the rewrite's or the commit's
};

inline OutboundResult SendOutbound(platct::Tracker& tracker, Translator& translator, Bytes& bytes,
                                   base::Time now) {
  const Bytes untouched = bytes;
  OutboundResult out;
  base::Result<platpacket::Packet> packet = platpacket::ParsePacket(bytes);
  if (!packet.ok()) return {.error = packet.error()};
  base::Result<platct::Transaction> txn = tracker.Begin(*packet, now);
  if (!txn.ok()) return {.error = txn.error()};
  PrepareResult prepare = translator.Prepare(now, *packet, txn->Observation());
  out.matched = prepare.matched;
  out.prepared = prepare.prepared.has_value();
  if (prepare.error) {
    out.error = prepare.error;
    return out;
  }
  std::optional<platct::WireMapping> mapping;
  if (prepare.prepared) {
    mapping = prepare.prepared->WireMapping();
    out.error = prepare.prepared->RewriteForward(bytes);
  }
  if (!out.error) {
    base::Result<platct::Observation> committed =
        txn->Commit(static_cast<std::int64_t>(bytes.size()), mapping);
    if (!committed.ok()) out.error = committed.error();
  }
  if (prepare.prepared) {
    if (out.error) {
      prepare.prepared->Abort();
      bytes = untouched;
    } else {
      prepare.prepared->ConfirmForward();
    }
  }
  return out;
}

// What the firewall does with an inbound packet that it allows: NormalizeInbound within a
// wire-index transaction that is committed, then ConfirmReverse.
inline ReverseOutcome ReceiveInbound(platct::Tracker& tracker, Translator& translator, Bytes& bytes,
                                     base::Time now) {
  base::Result<platpacket::Packet> packet = platpacket::ParsePacket(bytes);
  if (!packet.ok()) return {ReverseRejected, packet.error()};
  base::Result<platct::Transaction> txn = tracker.BeginWire(*packet, now);
  if (!txn.ok()) {
    if (translator.RejectUnmappedInbound(now, *packet)) return {ReverseRejected, ErrNoLiveMapping};
    return {ReverseUnchanged, txn.error()};
  }
  if (txn->Observation().status == platct::StatusNew &&
      translator.RejectUnmappedInbound(now, *packet)) {
    return {ReverseRejected, ErrNoLiveMapping};
  }
  ReverseOutcome outcome = translator.NormalizeInbound(bytes, &*txn, now);
  if (outcome.result == ReverseRejected) return outcome;
  base::Result<platct::Observation> committed =
      txn->Commit(static_cast<std::int64_t>(bytes.size()));
  if (!committed.ok()) return {ReverseRejected, committed.error()};
  translator.ConfirmReverse(outcome.result);
  return outcome;
}

}  // namespace cv::platnat::testing
