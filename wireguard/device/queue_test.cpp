#include "wireguard/device/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "wireguard/device/element_test_util.h"
#include "wireguard/device/pool.h"

namespace cv::wireguard::device {
namespace {

using std::chrono_literals::operator""s;
using testing_util::CountingPacket;

constexpr auto kStillBlocked = std::chrono::milliseconds(20);

TEST(BoundedQueueTest, FullQueueRefusesOrBlocks) {
  BoundedQueue<int> queue(2);
  EXPECT_TRUE(queue.TrySend(1));
  EXPECT_TRUE(queue.Send(2));
  EXPECT_FALSE(queue.TrySend(3));  // full
  auto blocked = std::async(std::launch::async, [&] { return queue.Send(3); });
  EXPECT_EQ(blocked.wait_for(kStillBlocked), std::future_status::timeout);
  EXPECT_EQ(queue.Recv(), 1);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(queue.TryRecv(), 2);
  EXPECT_EQ(queue.TryRecv(), 3);
  EXPECT_EQ(queue.TryRecv(), std::nullopt);
}

TEST(BoundedQueueTest, CloseDrainsThenEnds) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.Send(1));
  auto blocked_send = std::async(std::launch::async, [&] { return queue.Send(2); });
  EXPECT_EQ(blocked_send.wait_for(kStillBlocked), std::future_status::timeout);
  queue.Close();
  ASSERT_EQ(blocked_send.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(blocked_send.get());
  EXPECT_FALSE(queue.TrySend(3));
  EXPECT_EQ(queue.Recv(), 1);  // queued before the close
  EXPECT_EQ(queue.Recv(), std::nullopt);

  BoundedQueue<int> empty(1);
  auto blocked_recv = std::async(std::launch::async, [&] { return empty.Recv(); });
  EXPECT_EQ(blocked_recv.wait_for(kStillBlocked), std::future_status::timeout);
  empty.Close();
  ASSERT_EQ(blocked_recv.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked_recv.get(), std::nullopt);
}

// Polls until cond holds, at most 10 s.
template <class Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Many senders and receivers, values often taken by a receiver that did not wait: each value
// arrives exactly once, and a close with receivers waiting ends them all. Run under
// ThreadSanitizer.
TEST(BoundedQueueTest, EveryValueArrivesOnceWhoeverTakesIt) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 5;
  constexpr int kPerSender = 20000;
  BoundedQueue<int> queue(16);
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (std::optional<int> v = queue.Recv()) seen[static_cast<std::size_t>(*v)].fetch_add(1);
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int v = s * kPerSender + i;
        if (i % 2 == 0) {
          ASSERT_TRUE(queue.Send(v));
        } else {
          while (!queue.TrySend(v)) std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(Eventually([&] { return queue.Size() == 0; }));
  queue.Close();
  for (std::thread& t : receivers) t.join();
  for (std::size_t v = 0; v < seen.size(); ++v) {
    ASSERT_EQ(seen[v].load(), 1) << "value " << v;
  }
}

TEST(BoundedQueueTest, ReceivedSlotsDropTheirReferences) {
  BoundedQueue<std::shared_ptr<int>> queue(1);
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(queue.Send(value));
  EXPECT_EQ(value.use_count(), 2);
  queue.Recv();
  EXPECT_EQ(value.use_count(), 1);
}

TEST(DeviceQueueTest, StaysOpenUntilTheLastWriterLeaves) {
  auto queue = NewHandshakeQueue();
  queue->AddWriters(2);  // two receive routines
  std::atomic<int> handled{0};
  std::thread worker([&] {
    while (auto element = queue->Recv()) handled.fetch_add(1);
  });
  ASSERT_TRUE(queue->Send(QueueHandshakeElement{}));
  queue->WriterDone();  // the device drops its reference
  EXPECT_FALSE(queue->Closed());
  queue->WriterDone();
  EXPECT_FALSE(queue->Closed());
  ASSERT_TRUE(queue->Send(QueueHandshakeElement{}));  // the last routine still writes
  queue->WriterDone();
  EXPECT_TRUE(queue->Closed());
  worker.join();  // ends once closed and drained
  EXPECT_EQ(handled.load(), 2);
  EXPECT_THROW(queue->AddWriters(1), std::logic_error);
  EXPECT_THROW(queue->WriterDone(), std::logic_error);
}

TEST(DeviceQueueTest, DeviceQueuesHold1024) {
  auto queue = NewOutboundQueue();
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue->TrySend(nullptr));
  EXPECT_FALSE(queue->TrySend(nullptr));
  EXPECT_EQ(NewInboundQueue()->Size(), 0u);
}

// The batch protocol of the data path: a dispatcher locks each container and puts it on the
// peer's queue and on the device queue; workers fill it and unlock it; the peer's sequential task
// locks it in queue order and sees the results. Run under ThreadSanitizer.
TEST(ContainerLockTest, HandedFromWorkerToSequentialTask) {
  constexpr int kBatches = 300;
  constexpr int kPerBatch = 8;
  Pools pools(kPerBatch);
  auto device_queue = NewInboundQueue();
  AutodrainingInboundQueue peer_queue(pools);
  device_queue->AddWriters(1);  // the dispatcher

  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (auto container = device_queue->Recv()) {
        for (QueueInboundElement* element : (*container)->elems) element->counter *= 2;
        (*container)->mutex.release();
      }
    });
  }
  std::vector<std::uint64_t> seen;
  std::thread sequential([&] {
    while (auto container = peer_queue.Recv()) {
      if (*container == nullptr) break;  // stop marker
      (*container)->mutex.acquire();
      for (QueueInboundElement* element : (*container)->elems) seen.push_back(element->counter);
      pools.PutInboundBatch(*container);
    }
  });

  std::uint64_t next = 0;
  for (int b = 0; b < kBatches; ++b) {
    QueueInboundElementsContainer* container = pools.GetInboundElementsContainer();
    container->mutex.acquire();
    for (int i = 0; i < kPerBatch; ++i) {
      QueueInboundElement* element = pools.GetInboundElement();
      element->counter = next++;
      container->elems.push_back(element);
    }
    ASSERT_TRUE(peer_queue.Send(container));
    ASSERT_TRUE(device_queue->Send(container));
  }
  ASSERT_TRUE(peer_queue.Send(nullptr));
  device_queue->WriterDone();
  device_queue->WriterDone();  // the device's own reference
  sequential.join();
  for (auto& worker : workers) worker.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBatches * kPerBatch));
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 2 * i) << i;
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
}

TEST(AutodrainingQueueTest, FlushWaitsForTheWorkerThenReleasesEverything) {
  Pools pools(8);
  AutodrainingInboundQueue queue(pools);
  CountingPacket borrowed[4];
  QueueInboundElementsContainer* container = pools.GetInboundElementsContainer();
  container->mutex.acquire();  // a worker is still decrypting it
  for (auto& packet : borrowed) {
    QueueInboundElement* element = pools.GetInboundElement();
    element->borrowed_packet = &packet;
    element->packet = packet.Bytes();
    container->elems.push_back(element);
  }
  ASSERT_TRUE(queue.Send(nullptr));  // a stop marker left behind
  ASSERT_TRUE(queue.Send(container));

  auto flushing = std::async(std::launch::async, [&] { queue.Flush(); });
  EXPECT_EQ(flushing.wait_for(kStillBlocked), std::future_status::timeout);
  for (auto& packet : borrowed) EXPECT_EQ(packet.releases(), 0);
  container->mutex.release();  // the worker is done
  ASSERT_EQ(flushing.wait_for(10s), std::future_status::ready);
  for (auto& packet : borrowed) EXPECT_EQ(packet.releases(), 1);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
}

TEST(AutodrainingQueueTest, DestroyingTheQueueReturnsItsBatches) {
  Pools pools(8);
  {
    AutodrainingOutboundQueue queue(pools);
    for (int b = 0; b < 3; ++b) {
      QueueOutboundElementsContainer* container = pools.GetOutboundElementsContainer();
      QueueOutboundElement* element = pools.GetOutboundElement();
      element->buffer = pools.GetMessageBuffer();
      container->elems.push_back(element);
      ASSERT_TRUE(queue.Send(container));
    }
    EXPECT_EQ(pools.GetStats().outstanding, 9u);
  }
  EXPECT_EQ(pools.GetStats().outstanding, 0u);
}

}  // namespace
}  // namespace cv::wireguard::device
