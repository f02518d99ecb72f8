#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/executor.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/stateful_manager.h"
#include "tests/testsupport/threads.h"

namespace cv::platnet {
namespace {

using testing::Decision;
using testing::FakeProvider;
using testing::SnapshotOf;

using std::chrono::milliseconds;

const base::Addr kRelay = base::MustParseAddr("198.51.100.1");
const base::Addr kController = base::MustParseAddr("203.0.113.9");

// Route changes as a watch reports them.
class Recorder {
 public:
  RouteChangeCallback Callback() {
    return [this](const RouteChange& change) {
      std::lock_guard lock(mu_);
      changes_.push_back(change);
    };
  }
  std::vector<RouteChange> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // Waits (up to a generous bound) until count changes have come.
  void WaitFor(std::size_t count) {
    for (int i = 0; i < 10000 && changes().size() < count; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

 private:
  std::mutex mu_;
  std::vector<RouteChange> changes_;
};

// A started manager over a fake provider; Check() publishes a snapshot and waits until the
// watches have looked their routes up again.
class RouteWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_->SetNotifications(notifications_);
    Config config;
    config.refresh_interval = std::chrono::hours(1);
    config.notification_debounce = milliseconds(1);
    manager_ = NewStatefulManager(provider_, config);
    ASSERT_FALSE(manager_->Start(base::Background()));
  }
  void TearDown() override { manager_->Stop(); }

  void Check(int lookups_per_check = 1) {
    const int before = provider_->route_calls();
    notifications_->Send(SnapshotOf({{"eth0", "192.168.1.20/24"}}, ++counter_));
    for (int i = 0; i < 400 && provider_->route_calls() < before + lookups_per_check; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(5));  // the callback after the lookup
  }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  base::ChanPtr<Snapshot> notifications_ = base::MakeChan<Snapshot>(16);
  std::shared_ptr<Manager> manager_;
  std::uint64_t counter_ = 0;
};

TEST_F(RouteWatchTest, RefusesWithoutCallbackOrRoute) {
  EXPECT_EQ(manager_->WatchRoute(base::Background(), kRelay, nullptr).error().Message(),
            "platnet route watcher has no callback");
  Recorder recorder;
  EXPECT_EQ(manager_->WatchRoute(base::Background(), kRelay, recorder.Callback()).error().Message(),
            "route to 198.51.100.1: no underlay route found");
}

TEST_F(RouteWatchTest, CallsBackOnlyWhenTheBindingChanges) {
  const RouteDecision first = Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1");
  provider_->SetRoute(kRelay, first);
  Recorder recorder;
  base::Result<StopFunc> stop =
      manager_->WatchRoute(base::Background(), kRelay, recorder.Callback());
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  Check();

  RouteDecision same_binding = first;
  same_binding.target = base::MustParseAddr("198.51.100.2");
  same_binding.is_os_default = true;
  provider_->SetRoute(kRelay, same_binding);
  Check();
  provider_->SetRoute(kRelay, base::Error::New("table unreadable"));
  Check();
  EXPECT_TRUE(recorder.changes().empty());

  const RouteDecision moved = Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.254");
  provider_->SetRoute(kRelay, moved);
  Check();
  std::vector<RouteChange> changes = recorder.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, "198.51.100.1");
  EXPECT_EQ(changes[0].previous, first) << "a failed check keeps the old decision";
  EXPECT_EQ(changes[0].current, moved);

  (*stop)();
  (*stop)();
  provider_->SetRoute(kRelay, first);
  Check();
  EXPECT_EQ(recorder.changes().size(), 1u) << "stopped";
}

TEST_F(RouteWatchTest, MultipleTargetsValidateAndStopSeparately) {
  Recorder relay, controller;
  EXPECT_EQ(
      manager_->WatchRouteMultiple(base::Background(), {kRelay, kController}, {relay.Callback()})
          .error()
          .Message(),
      "targets and callbacks must have the same length");
  base::Result<std::vector<StopFunc>> none =
      manager_->WatchRouteMultiple(base::Background(), {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  provider_->SetRoute(kRelay, Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1"));
  EXPECT_EQ(manager_
                ->WatchRouteMultiple(base::Background(), {kRelay, kController},
                                     {relay.Callback(), controller.Callback()})
                .error()
                .Message(),
            "validate route 203.0.113.9: no underlay route found");

  provider_->SetRoute(kController, Decision("203.0.113.9", "eth0", "192.168.1.20", "192.168.1.1"));
  base::Result<std::vector<StopFunc>> stops = manager_->WatchRouteMultiple(
      base::Background(), {kRelay, kController}, {relay.Callback(), controller.Callback()});
  ASSERT_TRUE(stops.ok()) << stops.error().Message();
  ASSERT_EQ(stops->size(), 2u);
  Check(2);

  (*stops)[0]();
  provider_->SetRoute(kRelay, Decision("198.51.100.1", "wlan0", "10.0.0.20", "10.0.0.1"));
  provider_->SetRoute(kController, Decision("203.0.113.9", "wlan0", "10.0.0.20", "10.0.0.1"));
  Check(1);
  EXPECT_TRUE(relay.changes().empty()) << "withdrawn";
  std::vector<RouteChange> changes = controller.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, "203.0.113.9");
  EXPECT_EQ(changes[0].previous.interface_name, "eth0");
  EXPECT_EQ(changes[0].current.interface_name, "wlan0");

  (*stops)[1]();
  provider_->SetRoute(kController, Decision("203.0.113.9", "eth0", "192.168.1.20", "192.168.1.1"));
  const int calls = provider_->route_calls();
  notifications_->Send(SnapshotOf({{"eth0", "192.168.1.20/24"}}, ++counter_));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(provider_->route_calls(), calls) << "after the last stop nothing is looked up";
  EXPECT_EQ(controller.changes().size(), 1u);
}

TEST_F(RouteWatchTest, FailingLaterTargetFiresNoSpuriousChange) {
  provider_->SetRoute(kRelay, Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1"));
  provider_->SetRoute(kController, Decision("203.0.113.9", "eth0", "192.168.1.20", "192.168.1.1"));
  Recorder relay, controller;
  base::Result<std::vector<StopFunc>> stops = manager_->WatchRouteMultiple(
      base::Background(), {kRelay, kController}, {relay.Callback(), controller.Callback()});
  ASSERT_TRUE(stops.ok()) << stops.error().Message();
  Check(2);

  provider_->SetRoute(kController, base::Error::New("lookup failed"));
  provider_->SetRoute(kRelay, Decision("198.51.100.1", "wlan0", "10.0.0.20", "10.0.0.1"));
  Check(2);
  EXPECT_TRUE(controller.changes().empty()) << "a failed lookup is no change to an empty route";
  EXPECT_EQ(relay.changes().size(), 1u) << "the target whose lookup worked is still watched";

  provider_->SetRoute(kController, Decision("203.0.113.9", "eth0", "192.168.1.20", "192.168.1.1"));
  Check(2);
  EXPECT_TRUE(controller.changes().empty()) << "back to the binding it had";
  for (const StopFunc& stop : *stops) stop();
}

TEST_F(RouteWatchTest, WatchesShareOneThread) {
  const RouteDecision first = Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1");
  provider_->SetRoute(kRelay, first);
  provider_->SetRoute(kController, first);
  Recorder recorder;
  std::vector<StopFunc> stops;
  auto watch = [&] {
    base::Result<StopFunc> stop =
        manager_->WatchRoute(base::Background(), kRelay, recorder.Callback());
    ASSERT_TRUE(stop.ok()) << stop.error().Message();
    stops.push_back(*stop);
  };
  watch();
  base::Executor::Get();  // its pool starts on first use, which is not a watch's doing
  const int threads = testsupport::ThreadCount();
  constexpr int kWatches = 50;
  for (int i = 1; i < kWatches; ++i) watch();
  base::Result<std::vector<StopFunc>> multiple = manager_->WatchRouteMultiple(
      base::Background(), {kRelay, kController}, {recorder.Callback(), recorder.Callback()});
  ASSERT_TRUE(multiple.ok()) << multiple.error().Message();
  stops.insert(stops.end(), multiple->begin(), multiple->end());
  EXPECT_LE(testsupport::ThreadCount(), threads);

  const RouteDecision moved = Decision("198.51.100.1", "wlan0", "10.0.0.20", "10.0.0.1");
  provider_->SetRoute(kRelay, moved);
  notifications_->Send(SnapshotOf({{"wlan0", "10.0.0.20/24"}}, ++counter_));
  recorder.WaitFor(kWatches + 1);
  std::vector<RouteChange> changes = recorder.changes();
  EXPECT_EQ(changes.size(), kWatches + 1u) << "every watch of the moved route, once";
  for (const RouteChange& change : changes) {
    EXPECT_EQ(change.target, "198.51.100.1");
    EXPECT_EQ(change.current, moved);
  }
  for (const StopFunc& stop : stops) stop();
}

}  // namespace
}  // namespace cv::platnet
