#include "pkg/platform/platnat/rewrite.h"

#include <array>
#include <optional>

#include "pkg/platform/platnat/checksum.h"
#include "pkg/platform/platnat/errors.h"

namespace cv::platnat {
namespace {

using platct::Tuple;
using platpacket::ByteView;
using platpacket::Packet;

// Where a rewrite writes: the address offset in the (outer or quoted) IPv4 header and the port
// offset in the transport header.
constexpr std::size_t kSourceAddress = 12;
constexpr std::size_t kDestinationAddress = 16;
constexpr std::size_t kSourcePort = 0;
constexpr std::size_t kDestinationPort = 2;
constexpr std::size_t kEchoIdentifier = 4;

std::uint16_t ReadBE16(ByteView bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

void PutBE16(MutableBytes bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

void PutAddress(MutableBytes bytes, std::size_t offset, const base::Addr& addr) {
  const std::array<std::uint8_t, 4> octets = addr.As4();
  for (std::size_t i = 0; i < octets.size(); ++i) bytes[offset + i] = octets[i];
}

std::array<std::uint16_t, 2> AddressWords(const base::Addr& addr) {
  const std::array<std::uint8_t, 4> octets = addr.As4();
  return {static_cast<std::uint16_t>(octets[0] << 8 | octets[1]),
          static_cast<std::uint16_t>(octets[2] << 8 | octets[3])};
}

// The writable span of bytes that view (a parse of bytes) covers; none when it lies elsewhere.
std::optional<MutableBytes> Writable(MutableBytes bytes, ByteView view) {
  if (view.empty()) return bytes.subspan(bytes.size());
  if (view.data() < bytes.data() || view.data() + view.size() > bytes.data() + bytes.size()) {
    return std::nullopt;
  }
  return bytes.subspan(static_cast<std::size_t>(view.data() - bytes.data()), view.size());
}

void StoreICMPChecksum(MutableBytes icmp) {
  icmp[2] = 0;
  icmp[3] = 0;
  PutBE16(icmp, 2, static_cast<std::uint16_t>(~OnesComplementSum(icmp)));
}

bool IsICMPv4Error(const Packet& packet) {
  return packet.family == platpacket::kFamilyIPv4 && packet.protocol == platpacket::kProtocolICMP &&
         platct::IsICMPError(packet);
}

// Source address and source port (or echo identifier) of second into the packet that shows
// first, at the given places.
base::Error RewritePlain(MutableBytes bytes, const Tuple& first, const Tuple& second,
                         std::size_t address_offset, std::size_t port_offset) {
  // Read in place: moving a Packet or a Tuple out of a Result costs more than the rewrite.
  const base::Result<Packet> parsed = ParseNATIPv4Packet(bytes);
  if (!parsed.ok()) return parsed.error();
  const Packet& packet = *parsed;
  Tuple tuple;
  if (platct::TupleFromPacket(packet, tuple) || tuple != first) return ErrInvalidPacket;
  std::optional<MutableBytes> transport = Writable(bytes, packet.transport);
  if (!transport) return ErrInvalidPacket;
  std::size_t value_offset;
  std::size_t min_length;
  std::uint16_t value;
  switch (second.kind) {
    case platct::KindUDP:
    case platct::KindTCP:
      value_offset = port_offset;
      min_length = port_offset + 2;
      value = second.src_port;
      break;
    case platct::KindICMPEcho:
      value_offset = kEchoIdentifier;
      min_length = 8;
      value = second.icmp_id;
      break;
    default:
      return ErrUnsupportedProtocol;
  }
  if (transport->size() < min_length) return ErrInvalidPacket;
  PutAddress(bytes, address_offset, second.src);
  PutBE16(*transport, value_offset, value);
  return RepairIPv4Checksums(bytes, packet.protocol, packet.transport);
}

// The port (or echo identifier) of the packet quoted in an ICMP error; the quoted UDP and ICMP
// checksums are updated incrementally, since a quote is usually cut short. The quoted TCP
// checksum lies beyond the ports that need be quoted and is left alone.
base::Error RewriteQuotedTransport(MutableBytes transport, const Tuple& first, const Tuple& second,
                                   std::size_t port_offset) {
  switch (first.kind) {
    case platct::KindUDP: {
      if (transport.size() < 8) return ErrInvalidPacket;
      PutBE16(transport, port_offset, second.src_port);
      const std::uint16_t checksum = ReadBE16(transport, 6);
      if (checksum == 0) return {};  // sent without checksum
      const std::array<std::uint16_t, 2> old_address = AddressWords(first.src);
      const std::array<std::uint16_t, 2> new_address = AddressWords(second.src);
      const std::array<std::uint16_t, 1> old_port{first.src_port};
      const std::array<std::uint16_t, 1> new_port{second.src_port};
      std::uint16_t updated =
          UpdateChecksum(checksum, {old_address, new_address, old_port, new_port});
      if (updated == 0) updated = 0xFFFF;  // zero means "no checksum" in UDP
      PutBE16(transport, 6, updated);
      return {};
    }
    case platct::KindICMPEcho: {
      if (transport.size() < 8) return ErrInvalidPacket;
      PutBE16(transport, kEchoIdentifier, second.icmp_id);
      const std::array<std::uint16_t, 1> old_id{first.icmp_id};
      const std::array<std::uint16_t, 1> new_id{second.icmp_id};
      PutBE16(transport, 2, UpdateChecksum(ReadBE16(transport, 2), {old_id, new_id}));
      return {};
    }
    case platct::KindTCP:
      if (transport.size() < port_offset + 2) return ErrInvalidPacket;
      PutBE16(transport, port_offset, second.src_port);
      return {};
    default:
      return ErrUnsupportedProtocol;
  }
}

// The second tuple's source into the ICMP error's outer header and its quote, at the given
// places, then every checksum of the message.
base::Error RewriteRelated(MutableBytes bytes, const Packet& packet, const Tuple& first,
                           const Tuple& second, std::size_t outer_address,
                           std::size_t quoted_address, std::size_t quoted_port) {
  std::optional<MutableBytes> icmp = Writable(bytes, packet.transport);
  if (!icmp || icmp->size() < 8) return ErrInvalidPacket;
  const MutableBytes quote = icmp->subspan(8);
  if (quote.size() < 20) return ErrInvalidPacket;
  const std::size_t quoted_header_length = static_cast<std::size_t>(quote[0] & 0x0F) * 4;
  if (quoted_header_length < 20 || quoted_header_length > quote.size()) return ErrInvalidPacket;
  const MutableBytes quoted_header = quote.first(quoted_header_length);

  CV_RETURN_IF_ERROR(
      RewriteQuotedTransport(quote.subspan(quoted_header_length), first, second, quoted_port));
  PutAddress(bytes, outer_address, second.src);
  PutAddress(quoted_header, quoted_address, second.src);
  RepairIPv4HeaderChecksum(quoted_header);
  RepairIPv4HeaderChecksum(bytes);
  StoreICMPChecksum(*icmp);
  return {};
}

}  // namespace

base::Result<Packet> ParseNATIPv4Packet(ByteView bytes) {
  // One result, returned by name.
  base::Result<Packet> packet = platpacket::ParsePacket(bytes);
  if (packet.ok() && (packet->family != platpacket::kFamilyIPv4 || packet->fragmented)) {
    packet = ErrFragmentedPacket;
  }
  return packet;
}

base::Error RewriteIPv4Forward(MutableBytes bytes, const Tuple& first, const Tuple& second) {
  return RewritePlain(bytes, first, second, kSourceAddress, kSourcePort);
}

base::Error RewriteIPv4Reply(MutableBytes bytes, const Tuple& first, const Tuple& second) {
  return RewritePlain(bytes, first, second, kDestinationAddress, kDestinationPort);
}

base::Error RewriteRelatedICMPv4Forward(MutableBytes bytes, const Tuple& first,
                                        const Tuple& second) {
  CV_ASSIGN_OR_RETURN(const Packet packet, ParseNATIPv4Packet(bytes));
  if (!IsICMPv4Error(packet)) return ErrInvalidPacket;
  const std::optional<Tuple> quoted = platct::RelatedTuple(packet);
  if (!quoted || *quoted != first.Reverse()) return ErrInvalidPacket;
  // The quote is the reply as it reached the local side: its destination is the flow's source.
  return RewriteRelated(bytes, packet, first, second, kSourceAddress, kDestinationAddress,
                        kDestinationPort);
}

base::Error RewriteRelatedICMPv4(MutableBytes bytes, const Packet& packet, const Tuple& first,
                                 const Tuple& second) {
  if (!IsICMPv4Error(packet)) return ErrInvalidPacket;
  // A fragment's ICMP checksum cannot be computed over the bytes present.
  if (packet.fragmented) return ErrFragmentedPacket;
  // The quote is the translated packet as it left: its source is the translated one.
  return RewriteRelated(bytes, packet, first, second, kDestinationAddress, kSourceAddress,
                        kSourcePort);
}

base::Error RepairIPv4Checksums(MutableBytes bytes, platpacket::Protocol protocol,
                                ByteView transport_view) {
  std::optional<MutableBytes> transport = Writable(bytes, transport_view);
  if (!transport) return ErrInvalidPacket;
  RepairIPv4HeaderChecksum(bytes);
  switch (protocol.Number()) {
    case 1:
      if (transport->size() < 4) return ErrInvalidPacket;
      StoreICMPChecksum(*transport);
      return {};
    case 6:
      if (transport->size() < 20) return ErrInvalidPacket;
      PutBE16(*transport, 16, 0);
      PutBE16(*transport, 16, TransportChecksum(bytes, 6, *transport));
      return {};
    case 17: {
      if (transport->size() < 8) return ErrInvalidPacket;
      if (ReadBE16(*transport, 6) == 0) return {};  // sent without checksum
      PutBE16(*transport, 6, 0);
      const std::uint16_t checksum = TransportChecksum(bytes, 17, *transport);
      PutBE16(*transport, 6, checksum == 0 ? 0xFFFF : checksum);
      return {};
    }
    default:
      return ErrUnsupportedProtocol;
  }
}

}  // namespace cv::platnat
