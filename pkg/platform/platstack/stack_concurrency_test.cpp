// The stack under concurrent use: sockets sending (lwIP's output takes the stack's lock under
// lwIP's core lock) while packets arrive, addresses change and the stack closes. Run under
// ThreadSanitizer; a lock-order fault shows as a hang here.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/platform/platstack/stack_testing.h"

namespace cv::platstack {
namespace {

using plattun::kDirectionInbound;
using testing::IPv4Packet;
using testing::TCPSegment;
namespace pb = platpacket::testing;

constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;

TEST(StackConcurrency, CloseWhileSocketsSendAndPacketsArrive) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<Stack> stack = New(1280).value();
    auto injector = std::make_shared<testing::RecordingInjector>();
    ASSERT_FALSE(stack->AttachLocalPacketInjector(injector));
    ASSERT_FALSE(stack->SetLocalPrefixes({base::MustParsePrefix("100.64.0.5/24")}));
    auto listener =
        stack->ListenTCP({}, base::MustParseAddrPort("100.64.0.5:21820"), {kDirectionInbound});
    ASSERT_TRUE(listener.ok());
    auto udp = stack->ListenUDP({}, base::MustParseAddrPort("100.64.0.5:53"), {kDirectionInbound});
    ASSERT_TRUE(udp.ok());

    ASSERT_EQ(
        stack->ProcessLocalTunnelPacket(
            kDirectionInbound,
            IPv4Packet("100.64.0.9", "100.64.0.5", 6, TCPSegment(40000, 21820, kSYN, 0, 0)), {}),
        plattun::DispositionConsumed);
    std::optional<testing::SentPacket> syn_ack = injector->Next();
    ASSERT_TRUE(syn_ack.has_value());
    const std::uint32_t stack_seq =
        testing::BE32(platpacket::ParsePacket(syn_ack->bytes)->transport, 4) + 1;
    stack->ProcessLocalTunnelPacket(
        kDirectionInbound,
        IPv4Packet("100.64.0.9", "100.64.0.5", 6, TCPSegment(40000, 21820, kACK, 1, stack_seq)),
        {});
    auto conn = listener.value()->Accept(base::Background());
    ASSERT_TRUE(conn.ok());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the writer: every write enters lwIP's output
      const std::vector<std::uint8_t> chunk(512, 7);
      while (conn.value()->Write(base::Background(), chunk).ok()) {
      }
    });
    threads.emplace_back([&] {  // queries from peers
      for (std::uint16_t port = 1024; !stop.load(); ++port) {
        stack->ProcessLocalTunnelPacket(
            kDirectionInbound, IPv4Packet("100.64.0.9", "100.64.0.5", 17, pb::UDP(port, 53)), {});
      }
    });
    threads.emplace_back([&] {  // address changes
      for (int bits = 8; !stop.load(); bits = bits == 24 ? 8 : bits + 1) {
        (void)stack->SetLocalPrefixes({base::PrefixFrom(base::MustParseAddr("100.64.0.5"), bits)});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stack->Close());
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(base::Is(
        conn.value()->Write(base::Background(), std::vector<std::uint8_t>(1)).error(), ErrClosed));
  }
}

}  // namespace
}  // namespace cv::platstack
