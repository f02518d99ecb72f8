// The receive and send paths of a host candidate's socket allocate nothing per batch once warm.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/candidate_host.h"
#include "pkg/ice/mux.h"
#include "pkg/ice/udp_net_conn.h"
#include "tests/testsupport/allocations/allocations.h"

namespace cv::ice {
namespace {

constexpr std::size_t kBatchSize = 128;
constexpr std::size_t kDatagram = 1312;

// A host candidate on a loopback port of its own, without STUN servers.
base::Result<std::shared_ptr<CandidateLocalHost>> LoopbackHost(
    const std::shared_ptr<fsm::testing::ManualStrand>& strand) {
  return CandidateLocalHost::New({.interface_name = "",
                                  .address = base::MustParseAddrPort("127.0.0.1:0"),
                                  .stun_server_urls = {},
                                  .tunnel_mtu = 1420,
                                  .timing = std::nullopt,
                                  .logger = logging::NoLogger(),
                                  .observer = {},
                                  .runtime = {.strand = strand, .resolver = nullptr}});
}

// Hands out the same full batch of WireGuard-sized datagrams from one sender on every read.
class ReplayConn : public NetConn {
 public:
  explicit ReplayConn(base::AddrPort from) : from_(std::move(from)), bytes_(kDatagram, 0x04) {}
  base::Result<std::size_t> ReadBatch(std::span<ReceivedPacket*> packets) override {
    const std::size_t n = std::min(packets.size(), kBatchSize);
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(bytes_.begin(), bytes_.end(), packets[i]->Storage().begin());
      packets[i]->SetReceived(bytes_.size(), from_);
    }
    return n;
  }
  void WaitReadable(ReadyFn) override {}
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> b,
                                    const base::AddrPort&) override {
    return b.size();
  }
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort&) override {
    return {bufs.size(), {}};
  }
  base::Error Close() override { return {}; }
  std::uint64_t Truncated() const override { return 0; }

 private:
  base::AddrPort from_;
  std::vector<std::uint8_t> bytes_;
};

TEST(AllocationTest, ReceivedBatchesReachTheReceiverWithoutAllocating) {
  if (!allocations::kCounted) GTEST_SKIP() << "sanitizer builds do not count";
  const base::AddrPort peer = base::MustParseAddrPort("192.0.2.1:51820");
  auto strand = std::make_shared<fsm::testing::ManualStrand>();
  auto mux =
      MuxDefault::New(std::make_shared<ReplayConn>(peer), 1420, stun::DefaultTiming, {}, strand);
  ASSERT_TRUE(mux.ok());
  std::size_t delivered = 0;
  // The receiver keeps nothing: every buffer goes back to the pool when its slot is released.
  ASSERT_FALSE((*mux)->RegisterPacketReceiverByRemoteAddr(
      peer, {[&delivered](std::span<transport::RoutedPacket> packets) {
               delivered += packets.size();
               return base::Error();
             },
             0}));
  ASSERT_FALSE((*mux)->ReadOnce());  // warms the pool
  {
    // The counter sees this thread's allocations.
    const allocations::Counter control;
    auto pool_packet = std::make_shared<ReceivedPacket>(kDatagram);
    ASSERT_GE(control.Count(), 1u);
  }
  const allocations::Counter counter;
  for (int i = 0; i < 50; ++i) ASSERT_FALSE((*mux)->ReadOnce());
  EXPECT_EQ(counter.Count(), 0u);
  EXPECT_EQ(delivered, 51 * kBatchSize);
  EXPECT_EQ((*mux)->PacketsLent(), 0u);
  EXPECT_FALSE((*mux)->Close());
}

TEST(AllocationTest, BatchWritesThroughAHostCandidateDoNotAllocate) {
  if (!allocations::kCounted) GTEST_SKIP() << "sanitizer builds do not count";
  auto strand = std::make_shared<fsm::testing::ManualStrand>();
  auto host = LoopbackHost(strand);
  ASSERT_TRUE(host.ok());
  // A socket that never reads: the kernel drops what does not fit.
  auto sink = LoopbackHost(strand);
  ASSERT_TRUE(sink.ok());
  const std::vector<std::uint8_t> datagram(kDatagram, 0x04);
  const std::vector<std::span<const std::uint8_t>> batch(kBatchSize, datagram);
  const base::AddrPort to = (*sink)->Endpoint();
  ASSERT_FALSE((*host)->WriteBatchTo(batch, to).second);
  const allocations::Counter counter;
  for (int i = 0; i < 20; ++i) {
    auto [sent, err] = (*host)->WriteBatchTo(batch, to);
    ASSERT_FALSE(err);
    ASSERT_EQ(sent, kBatchSize);
  }
  EXPECT_EQ(counter.Count(), 0u);
  EXPECT_FALSE((*host)->Close());
  EXPECT_FALSE((*sink)->Close());
}

// The socket's reader, waking on an executor thread for every datagram or batch, allocates
// nothing per wake-up either: counted on every thread.
TEST(AllocationTest, ReaderOnARealSocketDoesNotAllocate) {
  if (!allocations::kCounted) GTEST_SKIP() << "sanitizer builds do not count";
  auto strand = std::make_shared<fsm::testing::ManualStrand>();
  auto host = LoopbackHost(strand);
  ASSERT_TRUE(host.ok());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int room = 4 << 20;  // the whole batch fits: the kernel drops nothing
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) < 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(in);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len), 0);
  const base::AddrPort to =
      base::MustParseAddrPort("127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
  auto conn = NewUDPNetConn(fd, logging::NoLogger());
  ASSERT_TRUE(conn.ok());
  auto mux = MuxDefault::New(*conn, 1420, stun::DefaultTiming, logging::NoLogger(), strand);
  ASSERT_TRUE(mux.ok());
  std::atomic<std::size_t> delivered{0};
  ASSERT_FALSE((*mux)->RegisterPacketReceiverByRemoteAddr(
      (*host)->Endpoint(), {[&delivered](std::span<transport::RoutedPacket> packets) {
                              delivered.fetch_add(packets.size());
                              return base::Error();
                            },
                            0}));
  const std::vector<std::uint8_t> datagram(kDatagram, 0x04);
  const std::vector<std::span<const std::uint8_t>> full(kBatchSize, datagram);
  std::size_t expected = 0;
  // Sends a batch and waits until the reader has delivered all of it.
  auto send = [&](std::size_t n) {
    const auto batch = std::span(full).first(n);
    auto [sent, err] = (*host)->WriteBatchTo(batch, to);
    ASSERT_FALSE(err);
    ASSERT_EQ(sent, n);
    expected += n;
    // A bound on the wait only, so that a lost datagram fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered.load() < expected && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_GE(delivered.load(), expected) << "reader lost datagrams";
  };
  for (int i = 0; i < 8; ++i) {
    send(1);
    send(kBatchSize);
  }
  std::size_t counted;
  {
    const allocations::Counter counter(allocations::Counter::kAllThreads);
    for (int i = 0; i < 20; ++i) {
      send(1);
      send(kBatchSize);
    }
    counted = counter.Count();
  }
  EXPECT_EQ(counted, 0u);
  EXPECT_FALSE((*mux)->Close());
  EXPECT_FALSE((*host)->Close());
}

}  // namespace
}  // namespace cv::ice
