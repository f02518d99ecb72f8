#include "wireguard/conn/memory_bind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "wireguard/conn/packet_pool.h"

namespace cv::wireguard::conn {
namespace {

using std::chrono_literals::operator""s;

std::vector<std::uint8_t> Datagram(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

base::Error SendAll(Bind& bind, const std::vector<std::vector<std::uint8_t>>& datagrams,
                    const EndpointPtr& to) {
  std::vector<std::span<const std::uint8_t>> bufs(datagrams.begin(), datagrams.end());
  return bind.Send(bufs, to);
}

class MemoryBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = NewMemoryBindPair();
    auto first = pair_.first->Open(0);
    auto second = pair_.second->Open(0);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->actual_port, 51820);
    EXPECT_EQ(second->actual_port, 51821);
    ASSERT_EQ(second->receive_funcs.size(), 1u);
    receive_ = second->receive_funcs[0];
    auto to_second = pair_.first->ParseEndpoint(pair_.second->LocalAddr().String());
    ASSERT_TRUE(to_second.ok());
    to_second_ = *to_second;
  }

  MemoryBindPair pair_;
  ReceiveBorrowedFunc receive_;
  EndpointPtr to_second_;
};

TEST_F(MemoryBindTest, DeliversBatchesToThePartner) {
  EXPECT_EQ(PrettyName(receive_), "receiveBorrowed");
  EXPECT_EQ(pair_.second->BatchSize(), 128);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 0; i < 5; ++i) datagrams.push_back(Datagram(32 + i, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(SendAll(*pair_.first, datagrams, to_second_).ok());

  std::vector<BorrowedPacket*> slots(8);
  auto n = receive_(slots);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  ASSERT_EQ(*n, 5u);  // one call takes the whole batch
  for (std::size_t i = 0; i < *n; ++i) {
    SCOPED_TRACE(i);
    std::span<std::uint8_t> bytes = slots[i]->Bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), datagrams[i]);
    EXPECT_GE(slots[i]->Capacity(), 2000u);
    EXPECT_EQ(slots[i]->Endpoint()->DstToString(), "192.0.2.1:51820");
    bytes[0] = 0xff;  // the receiver may write into lent memory
  }
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 5u);
  for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);
}

TEST_F(MemoryBindTest, ReceiveFillsAtMostTheSlotsAndTheBatchSize) {
  std::vector<std::vector<std::uint8_t>> datagrams(200, Datagram(40, 1));
  ASSERT_TRUE(SendAll(*pair_.first, datagrams, to_second_).ok());
  std::vector<BorrowedPacket*> slots(300);
  std::vector<std::size_t> counts;
  for (std::size_t slot_count : {3u, 300u, 300u}) {
    auto n = receive_(std::span(slots).first(slot_count));
    ASSERT_TRUE(n.ok());
    counts.push_back(*n);
    for (std::size_t i = 0; i < *n; ++i) slots[i]->Release();
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 128, 69}));
}

TEST_F(MemoryBindTest, ReleasingTwiceReturnsThePacketOnce) {
  ASSERT_TRUE(SendAll(*pair_.first, {Datagram(32, 1)}, to_second_).ok());
  std::vector<BorrowedPacket*> slots(4);
  ASSERT_EQ(*receive_(slots), 1u);
  BorrowedPacket* first = slots[0];
  first->Release();
  first->Release();
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);

  // Had the second Release put it back twice, two queued datagrams would share it.
  ASSERT_TRUE(SendAll(*pair_.first, {Datagram(32, 2), Datagram(32, 3)}, to_second_).ok());
  ASSERT_EQ(*receive_(slots), 2u);
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_EQ(slots[0]->Bytes()[0], 2);
  EXPECT_EQ(slots[1]->Bytes()[0], 3);
  slots[0]->Release();
  slots[1]->Release();
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);
}

TEST_F(MemoryBindTest, CloseUnblocksAWaitingReceive) {
  auto blocked = std::async(std::launch::async, [&] {
    std::vector<BorrowedPacket*> slots(4);
    return receive_(slots);
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(pair_.second->Close().ok());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  base::Result<std::size_t> result = blocked.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrClosed));
  EXPECT_EQ(result.error().Message(), "use of closed network connection");
}

TEST_F(MemoryBindTest, CloseReleasesQueuedPacketsAndEndsOldReceiveFunctions) {
  ASSERT_TRUE(SendAll(*pair_.first, {Datagram(32, 1), Datagram(32, 2)}, to_second_).ok());
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 2u);
  ASSERT_TRUE(pair_.second->Close().ok());
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);
  EXPECT_TRUE(pair_.second->Close().ok());  // closing twice is harmless

  // A datagram for a closed bind is lost, as on a network.
  EXPECT_TRUE(SendAll(*pair_.first, {Datagram(32, 3)}, to_second_).ok());

  auto reopened = pair_.second->Open(51821);
  ASSERT_TRUE(reopened.ok());
  std::vector<BorrowedPacket*> slots(4);
  auto old_call = receive_(slots);
  ASSERT_FALSE(old_call.ok());
  EXPECT_TRUE(old_call.error().Is(ErrClosed));

  ASSERT_TRUE(SendAll(*pair_.first, {Datagram(32, 4)}, to_second_).ok());
  auto n = reopened->receive_funcs[0](slots);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(slots[0]->Bytes()[0], 4);
  slots[0]->Release();
}

TEST_F(MemoryBindTest, SendFailures) {
  auto wrong = pair_.first->ParseEndpoint("192.0.2.9:51821");
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ(SendAll(*pair_.first, {Datagram(32, 1)}, *wrong).Message(),
            "no memory bind at 192.0.2.9:51821");

  EXPECT_EQ(
      SendAll(*pair_.first, {Datagram(32, 1), Datagram(PooledPacket::kCapacity + 1, 2)}, to_second_)
          .Message(),
      "datagram of 2049 bytes exceeds 2048");
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);  // nothing of the refused batch went out

  struct OtherEndpoint final : Endpoint {
    void ClearSrc() override {}
    base::Addr DstIP() const override { return {}; }
    std::vector<std::uint8_t> DstToBytes() const override { return {}; }
    std::string DstToString() const override { return ""; }
    base::Addr SrcIP() const override { return {}; }
    std::string SrcToString() const override { return ""; }
  };
  EXPECT_FALSE(SendAll(*pair_.first, {Datagram(32, 1)}, std::make_shared<OtherEndpoint>()).ok());

  EXPECT_FALSE(pair_.first->ParseEndpoint("192.0.2.2").ok());
  EXPECT_FALSE(pair_.first->Open(0).ok());  // already open

  ASSERT_TRUE(pair_.first->Close().ok());
  EXPECT_TRUE(SendAll(*pair_.first, {Datagram(32, 1)}, to_second_).Is(ErrClosed));
}

// A full receive queue holds the sender back instead of dropping; order is kept.
TEST_F(MemoryBindTest, FullQueueHoldsTheSenderBack) {
  constexpr std::size_t kTotal = MemoryBind::kQueueCapacity + 300;
  std::thread sender([&] {
    for (std::size_t i = 0; i < kTotal; ++i) {
      std::vector<std::uint8_t> datagram(8);
      for (int b = 0; b < 8; ++b) datagram[b] = static_cast<std::uint8_t>(i >> (8 * b));
      EXPECT_TRUE(SendAll(*pair_.first, {datagram}, to_second_).ok());
    }
  });
  std::vector<BorrowedPacket*> slots(128);
  std::size_t received = 0;
  while (received < kTotal) {
    auto n = receive_(slots);
    ASSERT_TRUE(n.ok());
    for (std::size_t i = 0; i < *n; ++i) {
      std::uint64_t value = 0;
      for (int b = 0; b < 8; ++b) value |= std::uint64_t{slots[i]->Bytes()[b]} << (8 * b);
      EXPECT_EQ(value, received + i);
      slots[i]->Release();
    }
    received += *n;
  }
  sender.join();
  EXPECT_EQ(pair_.second->PacketsOutstanding(), 0u);
}

// Closing the sender's own bind frees a sender stuck on the partner's full queue.
TEST_F(MemoryBindTest, ClosingTheSenderEndsAWaitingSend) {
  std::vector<std::vector<std::uint8_t>> fill(MemoryBind::kQueueCapacity, Datagram(1, 0));
  ASSERT_TRUE(SendAll(*pair_.first, fill, to_second_).ok());
  auto blocked = std::async(std::launch::async,
                            [&] { return SendAll(*pair_.first, {Datagram(1, 1)}, to_second_); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(pair_.first->Close().ok());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get().Is(ErrClosed));
}

}  // namespace
}  // namespace cv::wireguard::conn
