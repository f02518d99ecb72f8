#include "pkg/ping/echo_packet.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cv::ping {
namespace {

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kHeaderSize = 8;

std::uint16_t InternetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2 != 0) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void PutU16(base::Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t GetU16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

}  // namespace

base::Bytes EchoRequest(bool v6, std::uint16_t id, std::uint16_t seq, std::size_t payload_size) {
  base::Bytes message(kHeaderSize + payload_size, 0);
  message[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
  PutU16(message, 4, id);
  PutU16(message, 6, seq);
  for (std::size_t i = 0; i < payload_size; ++i) {
    message[kHeaderSize + i] = static_cast<std::uint8_t>(i);
  }
  if (!v6) PutU16(message, 2, InternetChecksum(message));
  return message;
}

std::optional<std::uint16_t> EchoReplySequence(bool v6, std::span<const std::uint8_t> packet,
                                               std::uint16_t id) {
  std::span<const std::uint8_t> icmp = packet;
  if (!v6) {
    if (packet.empty() || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (header < 20 || packet.size() < header) return std::nullopt;
    icmp = packet.subspan(header);
  }
  if (icmp.size() < kHeaderSize) return std::nullopt;
  if (icmp[0] != (v6 ? kEchoReplyV6 : kEchoReplyV4) || icmp[1] != 0) return std::nullopt;
  if (GetU16(icmp, 4) != id) return std::nullopt;
  return GetU16(icmp, 6);
}

}  // namespace cv::ping
