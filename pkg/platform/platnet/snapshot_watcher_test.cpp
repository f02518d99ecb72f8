#include "pkg/platform/platnet/snapshot_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/platform/platnet/provider.h"

namespace cv::platnet {
namespace {

using std::chrono::milliseconds;

// Runs WatchSnapshots on its own thread over a counting snapshot source.
class Watcher {
 public:
  explicit Watcher(base::Duration debounce) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, debounce] {
      WatchSnapshots(
          ctx, debounce, wake_,
          [this](const base::Context&) -> base::Result<Snapshot> {
            Snapshot snapshot;
            snapshot.os_default_route.interface_name = std::to_string(++taken_);
            return snapshot;
          },
          *out_);
    });
  }
  ~Watcher() {
    cancel_();
    thread_.join();
  }

  WakeSignal& wake() { return *wake_; }
  base::Chan<Snapshot>& out() { return *out_; }
  int taken() const { return taken_; }
  void Cancel() { cancel_(); }

  // The next snapshot's number, or 0 when none comes within timeout.
  int Next(base::Duration timeout) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    base::Result<Snapshot> snapshot = out_->Recv(ctx);
    cancel();
    return snapshot.ok() ? std::stoi(snapshot->os_default_route.interface_name) : 0;
  }

 private:
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  base::ChanPtr<Snapshot> out_ = base::MakeChan<Snapshot>(1);
  std::atomic<int> taken_{0};
  base::CancelFunc cancel_;
  std::thread thread_;
};

TEST(WatchSnapshotsTest, BurstGivesOneSnapshotDebounceAfterTheLast) {
  Watcher watcher(milliseconds(60));
  base::Clock::time_point last;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(1));
    watcher.wake().Notify();
    last = base::Clock::now();
  }
  EXPECT_EQ(watcher.Next(milliseconds(1000)), 1);
  EXPECT_GE(base::Clock::now() - last,
            milliseconds(55));  // the last wake-up was taken after `last`

  EXPECT_EQ(watcher.Next(milliseconds(150)), 0);
  EXPECT_EQ(watcher.taken(), 1);
}

TEST(WatchSnapshotsTest, WithoutDebounceEachWakeUpTakenGivesOne) {
  Watcher watcher(base::Duration::zero());
  watcher.wake().Notify();
  EXPECT_EQ(watcher.Next(milliseconds(1000)), 1);
  watcher.wake().Notify();
  EXPECT_EQ(watcher.Next(milliseconds(1000)), 2);
}

TEST(WatchSnapshotsTest, UnreadQueueHoldsTheNewest) {
  Watcher watcher(base::Duration::zero());
  for (int i = 1; i <= 3; ++i) {
    watcher.wake().Notify();
    while (watcher.taken() < i) std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(10));  // let the last put finish
  EXPECT_EQ(watcher.out().Size(), 1u);
  EXPECT_EQ(watcher.Next(milliseconds(100)), 3);
}

TEST(WatchSnapshotsTest, EndingTheContextClosesTheQueue) {
  Watcher watcher(milliseconds(10));
  watcher.Cancel();
  EXPECT_FALSE(watcher.out().Recv().has_value());
}

TEST(WakeSignalTest, PendingWakeUpAbsorbsMore) {
  WakeSignal wake;
  wake.Notify();
  wake.Notify();
  EXPECT_EQ(wake.Wait(std::nullopt), WakeSignal::Outcome::kWoken);
  EXPECT_EQ(wake.Wait(base::Clock::now() + milliseconds(5)), WakeSignal::Outcome::kTimeout);
  wake.Close();
  wake.Notify();
  EXPECT_EQ(wake.Wait(std::nullopt), WakeSignal::Outcome::kClosed);
}

// Host operations with change registrations the test fires and watches.
struct FakeRegistrations {
  std::mutex mu;
  std::vector<std::function<void()>> callbacks;
  int active = 0;
  base::Error fail_routes;

  NotifyChangesFunc Register(bool routes) {
    return [this, routes](std::function<void()> on_change) -> base::Result<ChangeRegistration> {
      std::lock_guard lock(mu);
      if (routes && fail_routes) return fail_routes;
      callbacks.push_back(std::move(on_change));
      ++active;
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      return ChangeRegistration([this, cancelled] {
        if (cancelled->exchange(true)) return;
        std::lock_guard lock(mu);
        --active;
      });
    };
  }
  void FireAll() {
    std::lock_guard lock(mu);
    for (auto& callback : callbacks) callback();
  }
  int Active() {
    std::lock_guard lock(mu);
    return active;
  }
};

HostOps OpsWith(FakeRegistrations& registrations) {
  HostOps ops;
  ops.list_interfaces = [] { return base::Result(std::vector<HostInterface>{}); };
  ops.read_counters = [] { return base::Result(std::map<std::string, HostCounters>{}); };
  ops.discover_gateways = [] { return base::Result(std::vector<std::vector<std::uint8_t>>{}); };
  ops.read_route_table = [] { return base::Result(std::vector<RouteRow>{}); };
  ops.notify_address_changes = registrations.Register(false);
  ops.notify_route_changes = registrations.Register(true);
  return ops;
}

TEST(WindowsProviderWatchTest, NotificationsBecomeSnapshotsUntilTheContextEnds) {
  FakeRegistrations registrations;
  Config config = DefaultConfig();
  config.notification_debounce = milliseconds(20);
  std::shared_ptr<Provider> provider = NewWindowsProvider(config, OpsWith(registrations));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<base::ChanPtr<Snapshot>> queue = provider->Watch(ctx);
  ASSERT_TRUE(queue.ok()) << queue.error().Message();
  EXPECT_EQ(registrations.Active(), 2);

  registrations.FireAll();
  auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  EXPECT_TRUE((*queue)->Recv(wait_ctx).ok());
  cancel_wait();

  cancel();
  EXPECT_FALSE((*queue)->Recv().has_value()) << "closed when the context ends";
  for (int i = 0; i < 200 && registrations.Active() > 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(registrations.Active(), 0);
}

TEST(WindowsProviderWatchTest, FailedRouteRegistrationLeavesNothingRegistered) {
  FakeRegistrations registrations;
  registrations.fail_routes = base::Error::New("route notifications refused");
  std::shared_ptr<Provider> provider = NewWindowsProvider(DefaultConfig(), OpsWith(registrations));
  base::Result<base::ChanPtr<Snapshot>> queue = provider->Watch(base::Background());
  EXPECT_EQ(queue.error().Message(), "route notifications refused");
  EXPECT_EQ(registrations.Active(), 0);
}

}  // namespace
}  // namespace cv::platnet
