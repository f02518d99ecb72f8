#include "pkg/runtime/runshared/services/subscriber_set.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "pkg/runtime/runshared/services/initial_event.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/runtime/runshared/services/slot.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"

namespace cv::runshared {
namespace {

TEST(SubscriberSetTest, InitialEventsCoalescingAndIds) {
  SubscriberSet<TunnelChangedEvent, TunnelSubscriberID> set(1);
  auto [a, with_initial] = set.Subscribe(true);
  auto [b, without] = set.Subscribe(false);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(with_initial->Size(), 1u);
  EXPECT_EQ(without->Size(), 0u);
  EXPECT_EQ(set.Signal({}), (SignalCounts{2, 1, 1}));
  EXPECT_EQ(set.Signal({}), (SignalCounts{2, 0, 2}));
  set.Unsubscribe(a);
  set.Unsubscribe(a);
  EXPECT_TRUE(with_initial->Closed());
  EXPECT_EQ(set.Subscribe(false).first, 2u);  // ids are not reused
}

TEST(SubscriberSetTest, ManifestQueueHoldsTheNewestGeneration) {
  SubscriberSet<SecurityManifestChangedEvent> set(1, FullQueue::kReplaceStale);
  auto [id, queue] = set.Subscribe(true, {5});
  EXPECT_EQ(set.Signal({6}), (SignalCounts{1, 0, 1}));
  ASSERT_EQ(queue->Size(), 1u);
  EXPECT_EQ(queue->TryRecv()->generation, 6u);
}

TEST(SubscriberSetTest, ClosedProducersAndTheHandshake) {
  SubscriberSet<TunnelChangedEvent, TunnelSubscriberID> open(1);
  SubscriberSet<TunnelChangedEvent, TunnelSubscriberID> closed(1);
  closed.Close();
  closed.Close();
  auto [late_id, late] = closed.Subscribe(true);
  EXPECT_TRUE(late->Closed());
  EXPECT_EQ(closed.Size(), 0u);

  InitialEventHandshake step;
  auto first = step.Follow([&](bool initial) { return open.Subscribe(initial); },
                           [&](TunnelSubscriberID id) { open.Unsubscribe(id); },
                           "tunnel subscription closed before initial event");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(open.Size(), 1u);
  auto second = step.Follow([&](bool initial) { return closed.Subscribe(initial); },
                            [&](TunnelSubscriberID id) { closed.Unsubscribe(id); },
                            "tunnel snapshot subscription closed before initial event");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "tunnel snapshot subscription closed before initial event");
  EXPECT_EQ(open.Size(), 0u);  // given back
  EXPECT_TRUE(first->queue->Closed());

  open.RemoveAll();
  EXPECT_FALSE(open.Subscribe(true).second->Closed());  // no closed state
}

struct Face {
  virtual ~Face() = default;
};
struct Service : TunnelService {
  TunnelSnapshot GetTunnelSnapshot() const override { return {}; }
  std::pair<TunnelSubscriberID, base::ChanPtr<TunnelChangedEvent>> Subscribe(bool) override {
    return {};
  }
  void Unsubscribe(TunnelSubscriberID) override {}
};
struct ServiceWithFace : Service, Face {};

TEST(SlotTest, FillTryFillClearIfMineAndFaces) {
  Slot<TunnelService> slot;
  auto mine = std::make_shared<ServiceWithFace>();
  auto other = std::make_shared<Service>();
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_TRUE(slot.TryFill(mine));
  EXPECT_TRUE(slot.TryFill(mine));
  EXPECT_FALSE(slot.TryFill(other));  // the tunnel's "tunnel service is already installed"
  EXPECT_NE(slot.GetAs<Face>(), nullptr);
  EXPECT_FALSE(slot.ClearIfMine(other));
  EXPECT_EQ(slot.Get(), mine);
  slot.Fill(other);
  EXPECT_EQ(slot.GetAs<Face>(), nullptr);  // a missing face reads as an absent service
  EXPECT_FALSE(slot.ClearIfMine(mine));
  EXPECT_TRUE(slot.ClearIfMine(other));
  EXPECT_EQ(slot.Get(), nullptr);
}

// For ThreadSanitizer: owners fill and clear while readers use what they find.
TEST(SlotTest, ParallelOwnersAndReaders) {
  Slot<TunnelService> slot;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&slot] {
      for (int i = 0; i < 500; ++i) {
        auto mine = std::make_shared<ServiceWithFace>();
        if (slot.TryFill(mine)) slot.ClearIfMine(mine);
      }
    });
    threads.emplace_back([&slot] {
      for (int i = 0; i < 500; ++i) {
        if (auto service = slot.Get()) service->GetTunnelSnapshot();
        slot.GetAs<Face>();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slot.Get(), nullptr);
}

}  // namespace
}  // namespace cv::runshared
