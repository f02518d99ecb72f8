#include "pkg/platform/platnet/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/stateful_manager.h"

namespace cv::platnet {
namespace {

using testing::Decision;
using testing::FakeProvider;
using testing::SnapshotOf;

using std::chrono::milliseconds;

std::optional<Snapshot> RecvWithin(base::Chan<Snapshot>& queue, base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  base::Result<Snapshot> snapshot = queue.Recv(ctx);
  cancel();
  if (!snapshot.ok()) return std::nullopt;
  return std::move(snapshot).value();
}

// A manager over a fake provider whose notification queue the test feeds; no polling unless
// the test asks for it.
struct Harness {
  explicit Harness(base::Duration refresh = std::chrono::hours(1),
                   base::Duration debounce = milliseconds(30)) {
    provider->SetNotifications(notifications);
    Config config;
    config.refresh_interval = refresh;
    config.notification_debounce = debounce;
    manager = NewStatefulManager(provider, config);
  }
  ~Harness() { manager->Stop(); }

  // Publishes a changed snapshot (its counter differs from every earlier one).
  void Notify() { notifications->Send(SnapshotOf({{"eth0", "192.168.1.20/24"}}, ++counter)); }

  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  base::ChanPtr<Snapshot> notifications = base::MakeChan<Snapshot>(16);
  std::shared_ptr<Manager> manager;
  std::uint64_t counter = 0;
};

TEST(ManagerSubscribeTest, DefaultCapacityAndCurrentSnapshotBeforeStart) {
  Harness h;
  for (int capacity : {0, -3}) {
    auto [queue, unsubscribe] = h.manager->Subscribe(base::Background(), capacity);
    EXPECT_EQ(queue->Capacity(), 32u);
    std::optional<Snapshot> first = queue->TryRecv();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->interfaces.empty());
    EXPECT_FALSE(first->collection_complete);
    EXPECT_TRUE(first->updated_at.IsZero());
    unsubscribe();
    unsubscribe();
    EXPECT_FALSE(queue->Recv().has_value()) << "closed once unsubscribed";
  }
}

TEST(ManagerSubscribeTest, EndingTheContextClosesTheQueue) {
  Harness h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto [queue, unsubscribe] = h.manager->Subscribe(ctx, 4);
  queue->TryRecv();
  cancel();
  EXPECT_FALSE(queue->Recv().has_value());
  unsubscribe();  // no further effect
  EXPECT_TRUE(h.manager->Start(base::Background()).ok());
  h.Notify();
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(100)).has_value());
}

TEST(ManagerPublishTest, StartPublishesAtOnceAndChangesAfterTheDebounce) {
  Harness h;
  h.provider->SetSnapshot(SnapshotOf({{"eth0", "192.168.1.20/24"}}));
  auto [queue, unsubscribe] = h.manager->Subscribe(base::Background(), 8);
  queue->TryRecv();
  ASSERT_FALSE(h.manager->Start(base::Background()));
  std::optional<Snapshot> initial = queue->TryRecv();
  ASSERT_TRUE(initial.has_value()) << "the initial collection is published without debounce";
  EXPECT_TRUE(initial->collection_complete);
  EXPECT_FALSE(initial->updated_at.IsZero());
  EXPECT_TRUE(h.manager->Snapshot().Equal(*initial));

  // The same content again: nothing; a byte counter changed: published.
  h.notifications->Send(SnapshotOf({{"eth0", "192.168.1.20/24"}}));
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(120)).has_value());
  h.notifications->Send(SnapshotOf({{"eth0", "192.168.1.20/24"}}, 500));
  std::optional<Snapshot> counted = RecvWithin(*queue, milliseconds(1000));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->interfaces[0].metrics.rx_bytes, 500u);
  EXPECT_GT(counted->interfaces[0].metrics.rx_bps, 0u);
}

TEST(ManagerPublishTest, BurstIsFoldedIntoOnePublicationOfTheNewest) {
  // The debounce is long beside the gaps between the changes, so a loaded machine still folds.
  Harness h(std::chrono::hours(1), milliseconds(1000));
  ASSERT_FALSE(h.manager->Start(base::Background()));
  auto [queue, unsubscribe] = h.manager->Subscribe(base::Background(), 8);
  queue->TryRecv();
  base::Clock::time_point third;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(20));
    h.Notify();
    third = base::Clock::now();
  }
  std::optional<Snapshot> published = RecvWithin(*queue, milliseconds(5000));
  ASSERT_TRUE(published.has_value());
  EXPECT_GE(base::Clock::now() - third, milliseconds(900));
  EXPECT_EQ(published->interfaces[0].metrics.rx_bytes, 3u);
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(150)).has_value());
}

TEST(ManagerPublishTest, FailureAfterSuccessPublishesOnceMarkedIncomplete) {
  Harness h(milliseconds(10), milliseconds(1));
  h.provider->SetNotifications(nullptr);  // polling only
  h.provider->SetSnapshot(SnapshotOf({{"eth0", "192.168.1.20/24"}}));
  ASSERT_FALSE(h.manager->Start(base::Background()));
  auto [queue, unsubscribe] = h.manager->Subscribe(base::Background(), 8);
  const Snapshot good = *queue->TryRecv();
  ASSERT_TRUE(good.collection_complete);

  h.provider->SetSnapshot(base::Error::New("collection failed"));
  std::optional<Snapshot> incomplete = RecvWithin(*queue, milliseconds(1000));
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_FALSE(incomplete->collection_complete);
  EXPECT_EQ(incomplete->interfaces, good.interfaces);
  EXPECT_GT(incomplete->updated_at, good.updated_at);
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(100)).has_value()) << "later failures are quiet";

  h.provider->SetSnapshot(SnapshotOf({{"eth0", "192.168.1.20/24"}}));
  std::optional<Snapshot> again = RecvWithin(*queue, milliseconds(1000));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->collection_complete);
}

TEST(ManagerLifecycleTest, StartsAndStopsAreCounted) {
  Harness h;
  h.manager->Stop();  // without Start: nothing
  auto [queue, unsubscribe] = h.manager->Subscribe(base::Background(), 8);
  queue->TryRecv();
  ASSERT_FALSE(h.manager->Start(base::Background()));
  ASSERT_FALSE(h.manager->Start(base::Background()));
  queue->TryRecv();
  h.manager->Stop();
  h.Notify();
  EXPECT_TRUE(RecvWithin(*queue, milliseconds(1000)).has_value()) << "one Start still counts";
  h.manager->Stop();
  h.Notify();
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(150)).has_value()) << "stopped";
}

TEST(ManagerLifecycleTest, NoopManagerStaysEmptyAndIncomplete) {
  std::shared_ptr<Manager> manager = NewManagerNoop(DefaultConfig());
  auto [queue, unsubscribe] = manager->Subscribe(base::Background(), 4);
  queue->TryRecv();
  ASSERT_FALSE(manager->Start(base::Background()));
  EXPECT_FALSE(RecvWithin(*queue, milliseconds(50)).has_value());
  EXPECT_FALSE(manager->Snapshot().collection_complete);
  EXPECT_EQ(manager->RouteTo(base::Background(), base::MustParseAddr("1.1.1.1")).error().Message(),
            "route to 1.1.1.1: platform networking is not supported");
  manager->Stop();
}

TEST(ManagerRouteToTest, CandidatesInOrderAndTheLastError) {
  auto provider = std::make_shared<FakeProvider>();
  LookupHostFunc resolver = [](const base::Context&,
                               const std::string& host) -> base::Result<std::vector<base::Addr>> {
    if (host != "relay.example.com") return base::Error::New("no such host");
    return std::vector<base::Addr>{base::MustParseAddr("2001:db8::7"),
                                   base::MustParseAddr("198.51.100.1")};
  };
  std::shared_ptr<Manager> manager = NewStatefulManager(provider, DefaultConfig(), resolver);
  base::Result<RouteDecision> failed =
      manager->RouteTo(base::Background(), std::string("relay.example.com:443"));
  EXPECT_EQ(failed.error().Message(), "route to relay.example.com: no underlay route found");

  provider->SetRoute(base::MustParseAddr("198.51.100.1"),
                     Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1"));
  base::Result<RouteDecision> found =
      manager->RouteTo(base::Background(), std::string("wss://relay.example.com:443/x"));
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->target, base::MustParseAddr("198.51.100.1"));

  EXPECT_EQ(manager->RouteTo(base::Background(), base::Addr()).error().Message(),
            "invalid route target invalid IP");
  const int calls = provider->route_calls();
  RouteResults none = manager->RouteToMultiple(base::Background(), {});
  EXPECT_TRUE(none.decisions.empty());
  EXPECT_EQ(provider->route_calls(), calls) << "an empty list asks no provider";
}

}  // namespace
}  // namespace cv::platnet
