// The echo reply filter on raw sockets in a network namespace of the test's own thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/netip.h"
#include "base/unique_fd.h"
#include "pkg/ping/echo_packet.h"
#include "pkg/ping/ping_testing.h"

namespace cv::ping {
namespace {

constexpr std::uint16_t kID = 0x1234;

struct Message {
  const char* name;
  std::uint8_t type;
  std::uint8_t code;
  std::uint16_t id;
  std::uint16_t seq;
};

// An ICMP message of 8 bytes of header and 4 of payload; the IPv4 checksum filled in (the
// kernel fills in ICMPv6's).
base::Bytes Encode(const Message& m, bool v6) {
  base::Bytes out = {m.type,
                     m.code,
                     0,
                     0,
                     static_cast<std::uint8_t>(m.id >> 8),
                     static_cast<std::uint8_t>(m.id),
                     static_cast<std::uint8_t>(m.seq >> 8),
                     static_cast<std::uint8_t>(m.seq),
                     0,
                     1,
                     2,
                     3};
  if (!v6) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < out.size(); i += 2) sum += (out[i] << 8) | out[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    out[2] = static_cast<std::uint8_t>(~sum >> 8);
    out[3] = static_cast<std::uint8_t>(~sum);
  }
  return out;
}

base::UniqueFd RawSocket(bool v6) {
  const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  return base::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
}

TEST(EchoPacketLabTest, FilteredSocketQueuesOnlyItsOwnEchoReplies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterOwnNetwork());
    for (const bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      const std::uint8_t reply = v6 ? 129 : 0;
      const std::uint8_t request = v6 ? 128 : 8;
      const std::uint8_t unreachable = v6 ? 1 : 3;
      // Sent in this order; only the last one passes the filter. Loopback keeps the order, so
      // once the last one is queued every earlier one has been seen and dropped.
      const std::array<Message, 5> messages = {{
          {"echo reply with another identifier", reply, 0, 0x4321, 1},
          {"echo reply with another code", reply, 1, kID, 2},
          {"echo request with another identifier (and the answer to it)", request, 0, 0x3412, 3},
          {"destination unreachable", unreachable, 0, kID, 4},
          {"own echo reply", reply, 0, kID, 9},
      }};
      const base::UniqueFd filtered = RawSocket(v6);
      const base::UniqueFd sender = RawSocket(v6);
      ASSERT_TRUE(filtered.valid() && sender.valid());
      const base::Error err = FilterEchoReplies(filtered.get(), v6, kID);
      ASSERT_FALSE(err) << err.Message();
      const timeval watchdog{.tv_sec = 10, .tv_usec = 0};
      ASSERT_EQ(::setsockopt(filtered.get(), SOL_SOCKET, SO_RCVTIMEO, &watchdog, sizeof(watchdog)),
                0);
      const base::AddrPort loopback(
          v6 ? base::MustParseAddr("::1") : base::MustParseAddr("127.0.0.1"), 0);
      const base::Result<base::SockAddr> to = base::ToSockAddr(loopback);
      ASSERT_TRUE(to.ok());
      for (const Message& m : messages) {
        SCOPED_TRACE(m.name);
        const base::Bytes bytes = Encode(m, v6);
        ASSERT_EQ(::sendto(sender.get(), bytes.data(), bytes.size(), 0, to->get(), to->length),
                  static_cast<ssize_t>(bytes.size()));
      }
      std::array<std::uint8_t, 256> buffer{};
      const ssize_t n = ::recv(filtered.get(), buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, 0) << "errno " << errno;
      EXPECT_EQ(EchoReplySequence(v6, std::span(buffer.data(), static_cast<std::size_t>(n)), kID),
                std::optional<std::uint16_t>(9));
      EXPECT_LT(::recv(filtered.get(), buffer.data(), buffer.size(), MSG_DONTWAIT), 0);
      EXPECT_EQ(errno, EAGAIN);
    }
  }).join();
}

}  // namespace
}  // namespace cv::ping
