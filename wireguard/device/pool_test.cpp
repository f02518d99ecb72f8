#include "wireguard/device/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "wireguard/device/element_test_util.h"

namespace cv::wireguard::device {
namespace {

using std::chrono_literals::operator""s;

std::unique_ptr<int> MakeInt() { return std::make_unique<int>(0); }

TEST(WaitPoolTest, GetWaitsWhileMaxValuesAreOut) {
  WaitPool<int> pool(2, MakeInt);
  int* first = pool.Get();
  int* second = pool.Get();
  auto third = std::async(std::launch::async, [&] { return pool.Get(); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(pool.Count(), 2u);
  pool.Put(first);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third.get(), first);  // the value put back, not a new one
  EXPECT_EQ(pool.Created(), 2u);
  pool.Put(second);
  pool.Put(first);
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(WaitPoolTest, UnboundedPoolRecyclesItsValues) {
  WaitPool<int> pool(0, MakeInt);
  std::vector<int*> out;
  for (int i = 0; i < 100; ++i) out.push_back(pool.Get());  // never waits
  EXPECT_EQ(pool.Created(), 100u);
  for (int* value : out) pool.Put(value);
  std::vector<int*> again;
  for (int i = 0; i < 100; ++i) again.push_back(pool.Get());
  EXPECT_EQ(pool.Created(), 100u);
  std::sort(out.begin(), out.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, out);
  for (int* value : again) pool.Put(value);
}

// Concurrent Get and Put from several threads (run under ThreadSanitizer).
TEST(WaitPoolTest, ConcurrentGetAndPut) {
  WaitPool<int> pool(3, MakeInt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int* value = pool.Get();
        ++*value;  // exclusive between Get and Put
        pool.Put(value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.Count(), 0u);
  EXPECT_LE(pool.Created(), 3u);
}

TEST(PoolsTest, ContainersComeBackUnlockedAndEmpty) {
  Pools pools(128);
  QueueInboundElementsContainer* container = pools.GetInboundElementsContainer();
  EXPECT_GE(container->elems.capacity(), 128u);
  container->mutex.acquire();  // left locked, as after a dropped batch
  container->elems.push_back(pools.GetInboundElement());
  pools.PutInboundElement(container->elems.back());
  pools.PutInboundElementsContainer(container);

  QueueInboundElementsContainer* again = pools.GetInboundElementsContainer();
  EXPECT_EQ(again, container);
  EXPECT_TRUE(again->elems.empty());
  EXPECT_GE(again->elems.capacity(), 128u);
  EXPECT_TRUE(again->mutex.try_acquire());   // unlocked
  EXPECT_FALSE(again->mutex.try_acquire());  // and only once
  pools.PutInboundElementsContainer(again);
  // A container that comes back unlocked stays a binary semaphore.
  QueueOutboundElementsContainer* outbound = pools.GetOutboundElementsContainer();
  pools.PutOutboundElementsContainer(outbound);
  outbound = pools.GetOutboundElementsContainer();
  EXPECT_TRUE(outbound->mutex.try_acquire());
  EXPECT_FALSE(outbound->mutex.try_acquire());
  pools.PutOutboundElementsContainer(outbound);
}

TEST(PoolsTest, PutClearsElements) {
  Pools pools(8);
  testing_util::CountingPacket borrowed;
  QueueInboundElement* inbound = pools.GetInboundElement();
  inbound->buffer = pools.GetMessageBuffer();
  inbound->packet = std::span(*inbound->buffer).first(40);
  inbound->counter = 7;
  inbound->endpoint = std::make_shared<testing_util::NamedEndpoint>("peer");
  inbound->borrowed_packet = &borrowed;
  inbound->msg_type = 4;
  pools.PutMessageBuffer(inbound->buffer);
  pools.PutInboundElement(inbound);
  EXPECT_EQ(inbound->buffer, nullptr);
  EXPECT_TRUE(inbound->packet.empty());
  EXPECT_EQ(inbound->keypair, nullptr);
  EXPECT_EQ(inbound->endpoint, nullptr);
  EXPECT_EQ(inbound->borrowed_packet, nullptr);
  EXPECT_EQ(inbound->msg_type, 0u);
  EXPECT_EQ(inbound->counter, 7u);    // the one field kept
  EXPECT_EQ(borrowed.releases(), 0);  // putting an element releases nothing

  QueueOutboundElement* outbound = pools.GetOutboundElement();
  outbound->buffer = pools.GetMessageBuffer();
  outbound->packet = std::span(*outbound->buffer).subspan(16, 100);
  outbound->nonce = 9;
  outbound->peer = reinterpret_cast<Peer*>(outbound);
  pools.PutMessageBuffer(outbound->buffer);
  pools.PutOutboundElement(outbound);
  EXPECT_EQ(outbound->buffer, nullptr);
  EXPECT_TRUE(outbound->packet.empty());
  EXPECT_EQ(outbound->peer, nullptr);
  EXPECT_EQ(outbound->keypair, nullptr);
  EXPECT_EQ(outbound->nonce, 9u);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
}

TEST(PoolsTest, MessageBuffersAreZeroedWhenMade) {
  Pools pools(8);
  MessageBuffer* buffer = pools.GetMessageBuffer();
  EXPECT_EQ(buffer->size(), 2016u);
  EXPECT_TRUE(std::all_of(buffer->begin(), buffer->end(), [](std::uint8_t b) { return b == 0; }));
  pools.PutMessageBuffer(buffer);
}

TEST(PoolsTest, BatchesGoBackWhole) {
  Pools pools(8);
  testing_util::CountingPacket borrowed[3];
  QueueInboundElementsContainer* inbound = pools.GetInboundElementsContainer();
  for (auto& packet : borrowed) {
    QueueInboundElement* element = pools.GetInboundElement();
    element->borrowed_packet = &packet;
    element->packet = packet.Bytes();
    inbound->elems.push_back(element);
  }
  QueueInboundElement* buffered = pools.GetInboundElement();
  buffered->buffer = pools.GetMessageBuffer();
  inbound->elems.push_back(buffered);
  pools.PutInboundBatch(inbound);
  for (auto& packet : borrowed) EXPECT_EQ(packet.releases(), 1);

  QueueOutboundElementsContainer* outbound = pools.GetOutboundElementsContainer();
  for (int i = 0; i < 3; ++i) {
    QueueOutboundElement* element = pools.GetOutboundElement();
    element->buffer = pools.GetMessageBuffer();
    outbound->elems.push_back(element);
  }
  pools.PutOutboundBatch(outbound);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
}

// The TUN reader's refill and the sequential sender's return: one lock per pool, the same
// values as one at a time.
TEST(PoolsTest, OutboundElementsComeAndGoInBulk) {
  Pools pools(8);
  std::vector<QueueOutboundElement*> out(5);
  pools.GetOutboundElements(out);
  std::vector<MessageBuffer*> buffers;
  for (QueueOutboundElement* element : out) {
    ASSERT_NE(element, nullptr);
    ASSERT_NE(element->buffer, nullptr);
    buffers.push_back(element->buffer);
  }
  std::sort(out.begin(), out.end());
  std::sort(buffers.begin(), buffers.end());
  EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end());
  EXPECT_EQ(std::adjacent_find(buffers.begin(), buffers.end()), buffers.end());
  EXPECT_EQ(pools.GetStats().outstanding, 10u);

  struct Case {
    std::string name;
    bool one_without_buffer;
  };
  const Case cases[] = {{"every element with a buffer", false}, {"one without", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueOutboundElementsContainer* batch = pools.GetOutboundElementsContainer();
    pools.GetOutboundElements(out);
    for (QueueOutboundElement* element : out) batch->elems.push_back(element);
    if (c.one_without_buffer) {
      pools.PutMessageBuffer(out[2]->buffer);
      out[2]->buffer = nullptr;
    }
    const std::size_t created = pools.GetStats().created;
    pools.PutOutboundBatch(batch);
    EXPECT_EQ(pools.GetStats().outstanding, 10u);  // the first five are still out
    for (const QueueOutboundElement* element : out) {
      EXPECT_EQ(element->buffer, nullptr);
      EXPECT_TRUE(element->packet.empty());
    }
    EXPECT_EQ(pools.GetStats().created, created);
  }
}

}  // namespace
}  // namespace cv::wireguard::device
