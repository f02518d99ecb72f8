#include "pkg/ping/echo_packet.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/errno_text.h"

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

base::Error FilterEchoReplies(int fd, bool v6, std::uint16_t id) {
  const std::uint32_t type_and_code = static_cast<std::uint32_t>(v6 ? kEchoReplyV6 : kEchoReplyV4)
                                      << 8;
  // X: where the ICMP message starts (after the IPv4 header, whose length is in its first byte;
  // an IPv6 raw socket sees the message alone). A load beyond the end drops the packet.
  const sock_filter message_start = v6 ? sock_filter BPF_STMT(BPF_LDX | BPF_IMM, 0)
                                       : sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0);
  std::array<sock_filter, 7> program = {{
      message_start,
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, type_and_code, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
  const sock_fprog fprog{.len = static_cast<unsigned short>(program.size()),
                         .filter = program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) != 0) {
    return base::SystemError("attaching the echo reply filter", errno);
  }
  return {};
}

}  // namespace cv::ping
