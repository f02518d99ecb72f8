// The network manager in a namespace: host changes reach subscribers and route watches.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "pkg/platform/platnet/manager.h"
#include "pkg/platform/platnet/underlay_lab.h"

namespace cv::platnet {
namespace {

using std::chrono::milliseconds;

class NetworkManagerLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<UnderlayLab> built = BuildUnderlayLab("mgr");
    ASSERT_TRUE(built.ok()) << built.error().Message();
    lab_ = std::move(built).value();
  }

  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();  // its threads live in the namespace: gone before it
  }

  // Starts the manager inside the near namespace; its loop and watches stay there.
  void StartManager(Config config) {
    base::Error entered = lab_.near->Run([&] {
      manager_ = NewManagerWindows(config);
      EXPECT_TRUE(manager_->Start(base::Background()).ok());
    });
    ASSERT_FALSE(entered) << entered.Message();
  }

  void Ip(std::string_view command) {
    base::Result<std::string> done = lab_.near->Ip(command);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  UnderlayLab lab_;
  std::shared_ptr<Manager> manager_;
};

bool HasAddress(const Snapshot& snapshot, std::string_view name, std::string_view prefix) {
  for (const Interface& interface : snapshot.interfaces) {
    if (interface.name != name) continue;
    for (const base::Prefix& address : interface.addresses) {
      if (address.String() == prefix) return true;
    }
  }
  return false;
}

TEST_F(NetworkManagerLabTest, BurstOfAddressChangesGivesOnePublicationHalfASecondLater) {
  Config config = DefaultConfig();
  config.refresh_interval = std::chrono::hours(1);  // only the notifications count here
  ASSERT_NO_FATAL_FAILURE(StartManager(config));
  auto [queue, unsubscribe] = manager_->Subscribe(base::Background(), 8);
  ASSERT_TRUE(queue->TryRecv().has_value());  // the current snapshot

  for (int i = 1; i <= 5; ++i)
    ASSERT_NO_FATAL_FAILURE(Ip(fmt::format("addr add 10.9.0.{}/32 dev lan0", i)));
  const auto last_change = base::Clock::now();

  auto [wait_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
  base::Result<Snapshot> published = queue->Recv(wait_ctx);
  cancel();
  ASSERT_TRUE(published.ok()) << published.error().Message();
  const auto delay = base::Clock::now() - last_change;
  EXPECT_GE(delay, milliseconds(400));
  EXPECT_LE(delay, milliseconds(1500));
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(HasAddress(*published, "lan0", fmt::format("10.9.0.{}/32", i)));

  auto [quiet_ctx, cancel_quiet] = base::WithTimeout(base::Background(), milliseconds(800));
  base::Result<Snapshot> more = queue->Recv(quiet_ctx);
  cancel_quiet();
  EXPECT_FALSE(more.ok()) << "a second publication for the same burst";
  unsubscribe();
}

TEST_F(NetworkManagerLabTest, ReplacingTheDefaultRouteFiresTheRouteWatchOnce) {
  ASSERT_NO_FATAL_FAILURE(StartManager(DefaultConfig()));
  std::mutex mu;
  std::vector<RouteChange> changes;
  base::Result<StopFunc> stop = base::Error::New("not started");
  base::Error entered = lab_.near->Run([&] {
    stop = manager_->WatchRoute(base::Background(), base::MustParseAddr("8.8.8.8"),
                                [&](const RouteChange& change) {
                                  std::lock_guard lock(mu);
                                  changes.push_back(change);
                                });
  });
  ASSERT_FALSE(entered) << entered.Message();
  ASSERT_TRUE(stop.ok()) << stop.error().Message();

  ASSERT_NO_FATAL_FAILURE(Ip("route replace default via 10.1.0.1 dev wan0 metric 50"));
  const auto deadline = base::Clock::now() + std::chrono::seconds(3);
  while (base::Clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (!changes.empty()) break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(1000));  // room for a spurious second call
  (*stop)();

  std::lock_guard lock(mu);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, "8.8.8.8");
  EXPECT_EQ(changes[0].previous.interface_name, "wan1");
  EXPECT_EQ(changes[0].previous.gateway, base::MustParseAddr("10.2.0.1"));
  EXPECT_EQ(changes[0].current.interface_name, "wan0");
  EXPECT_EQ(changes[0].current.gateway, base::MustParseAddr("10.1.0.1"));
  EXPECT_EQ(changes[0].current.source_address, base::MustParseAddr("10.1.0.2"));
}

}  // namespace
}  // namespace cv::platnet
