#include "pkg/ice/udp_net_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/mux.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::ice {
namespace {

int BoundLoopback(base::AddrPort& local) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int room = 8 << 20;  // the whole batch waits in the socket
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t length = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  local = *base::FromSockAddr(reinterpret_cast<sockaddr*>(&addr), length);
  return fd;
}

// A batch written with WriteBatchTo arrives through the demultiplexer whole, in order; a
// datagram larger than the receive buffers is dropped and counted instead of delivered cut.
TEST(UDPNetConnTest, BatchesCrossAndTruncatedDatagramsAreDropped) {
  base::AddrPort a_addr, b_addr;
  const int a_fd = BoundLoopback(a_addr);
  const int b_fd = BoundLoopback(b_addr);
  auto a = NewUDPNetConn(a_fd, {});
  auto b = NewUDPNetConn(b_fd, {});
  ASSERT_TRUE(a.ok() && b.ok());
  auto strand = std::make_shared<fsm::testing::ManualStrand>();
  auto mux = MuxDefault::New(*b, 1280, stun::DefaultTiming, {}, strand);
  ASSERT_TRUE(mux.ok());
  // The reader runs on the executor; the test waits for what it delivers.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;
  ASSERT_FALSE((*mux)->RegisterPacketReceiverByRemoteAddr(
      a_addr, {[&](std::span<transport::RoutedPacket> packets) {
                 std::lock_guard lock(mu);
                 for (auto& p : packets) sizes.push_back(p.packet.Bytes().size());
                 cv.notify_all();
                 return base::Error();
               },
               0}));
  std::vector<std::vector<std::uint8_t>> data;
  for (int i = 0; i < 127; ++i) data.emplace_back(1312, static_cast<std::uint8_t>(i));
  data.emplace_back(3000, 0xee);  // larger than the 2048-byte buffers
  data.emplace_back(1312, 0x01);
  std::vector<std::span<const std::uint8_t>> bufs(data.begin(), data.end());
  auto [sent, err] = (*a)->WriteBatchTo(bufs, b_addr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sent, bufs.size());
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return sizes.size() >= 128; });
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(sizes, std::vector<std::size_t>(128, 1312));
  }
  EXPECT_EQ((*b)->Truncated(), 1u);
  // Not under mu: Close waits for a read under way, whose receiver may be waiting for mu.
  EXPECT_FALSE((*mux)->Close());
  EXPECT_FALSE((*a)->Close());
}

// The overlay socket gets the buffers the tunnel's bind gives its own sockets: the kernel's
// default overflows between two reads of a bulk transfer.
TEST(UDPNetConnTest, SocketBuffersAreTheTunnelBinds) {
  const auto buffers = [](int fd) {
    std::pair<int, int> sizes{0, 0};
    socklen_t length = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sizes.first, &length);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sizes.second, &length);
    return sizes;
  };
  auto bind_sockets = wireguard::conn::OpenSockets(0, true);
  ASSERT_TRUE(bind_sockets.ok()) << bind_sockets.error().Message();
  const std::pair<int, int> want = buffers(bind_sockets->sockets->v4().fd);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  auto conn = NewUDPNetConn(fd, {});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(buffers(fd), want);
  EXPECT_FALSE((*conn)->Close());
}

// A batch that fails part way reports what went out before the failure, so that nobody sends
// those datagrams again another way.
TEST(UDPNetConnTest, PartialBatchKeepsItsCount) {
  base::AddrPort a_addr, b_addr;
  const int a_fd = BoundLoopback(a_addr);
  const int b_fd = BoundLoopback(b_addr);
  auto a = NewUDPNetConn(a_fd, {});
  ASSERT_TRUE(a.ok());
  const std::vector<std::uint8_t> small(100, 1);
  const std::vector<std::uint8_t> huge(70000, 2);  // larger than any UDP datagram
  const std::vector<std::span<const std::uint8_t>> bufs{small, small, huge, small};
  auto [sent, err] = (*a)->WriteBatchTo(bufs, b_addr);
  EXPECT_EQ(sent, 2u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sendmmsg: message too long");
  EXPECT_FALSE((*a)->Close());
  close(b_fd);
}

}  // namespace
}  // namespace cv::ice
