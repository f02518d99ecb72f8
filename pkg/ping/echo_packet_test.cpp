#include "pkg/ping/echo_packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "base/strings.h"
#include "pkg/ping/pinger.h"

namespace cv::ping {
namespace {

// A 20-byte IPv4 header in front of message.
base::Bytes WithIPv4Header(base::Bytes message) {
  base::Bytes packet = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  packet.insert(packet.end(), message.begin(), message.end());
  return packet;
}

TEST(EchoPacketTest, RequestBytes) {
  const base::Bytes v4 = EchoRequest(false, 0x1234, 7, 4);
  // Type 8, code 0, checksum, identifier, sequence, then the payload 0 1 2 3.
  EXPECT_EQ(base::HexLower(v4), "0800e3c01234000700010203");
  const base::Bytes v6 = EchoRequest(true, 0x1234, 7, 24);
  EXPECT_EQ(v6.size(), 32u);
  EXPECT_EQ(base::HexLower(base::Bytes(v6.begin(), v6.begin() + 8)), "8000000012340007");
}

TEST(EchoPacketTest, OnlyMatchingRepliesCount) {
  auto reply = [](std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
    base::Bytes message = EchoRequest(true, id, seq, 24);
    message[0] = type;
    return message;
  };
  struct Case {
    const char* name;
    bool v6;
    base::Bytes packet;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"v4 reply", false, WithIPv4Header(reply(0, 0x1234, 9)), 9},
      {"v4 request of another pinger", false, WithIPv4Header(reply(8, 0x1234, 9)), std::nullopt},
      {"v4 reply to another identifier", false, WithIPv4Header(reply(0, 0x4321, 9)), std::nullopt},
      {"v4 unreachable", false, WithIPv4Header(reply(3, 0x1234, 9)), std::nullopt},
      {"v4 without its IP header", false, reply(0, 0x1234, 9), std::nullopt},
      {"v4 truncated", false, WithIPv4Header({0, 0, 0}), std::nullopt},
      {"v6 reply", true, reply(129, 0x1234, 65535), 65535},
      {"v6 request", true, reply(128, 0x1234, 1), std::nullopt},
      {"v6 neighbour solicitation", true, reply(135, 0x1234, 1), std::nullopt},
      {"v6 short", true, {129, 0, 0, 0, 0x12, 0x34}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EchoReplySequence(c.v6, c.packet, 0x1234), c.want);
  }
}

TEST(EchoPacketTest, HostOfAnAddressSetting) {
  const std::pair<std::string, std::string> cases[] = {
      {"ctrl.example", "ctrl.example"},     {"ctrl.example:8443", "ctrl.example"},
      {"192.0.2.1:443", "192.0.2.1"},       {"192.0.2.1", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},     {"", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(HostOf(address), host) << address;
}

}  // namespace
}  // namespace cv::ping
