#include "pkg/runtime/component/dns/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace cv::component::dns {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until opened, counting how many run at once.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      peak_ = std::max(peak_, running_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
      cv_.notify_all();
    };
  }
  // Waits until `n` jobs are inside (generous limit for a loaded machine).
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return running_ == n; });
  }
  bool AwaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return done_ == n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, peak_ = 0, done_ = 0;
  bool open_ = false;
};

// Waits until the pool has ended its idle threads down to `want`.
bool AwaitThreads(const HandlerPool& pool, std::size_t want) {
  for (int i = 0; i < 60000 && pool.ThreadCount() != want; ++i) std::this_thread::sleep_for(1ms);
  return pool.ThreadCount() == want;
}

TEST(HandlerPoolTest, RunsAtMostItsWorkersAtOnceAndEveryJobInTheEnd) {
  constexpr int kWorkers = 3;
  constexpr int kJobs = 10;
  HandlerPool pool(kWorkers, 128);
  EXPECT_EQ(pool.ThreadCount(), 0u) << "no thread before the first job";
  Gate gate;
  for (int i = 0; i < kJobs / 2; ++i) ASSERT_TRUE(pool.Submit(base::Background(), gate.Job()));
  for (int i = kJobs / 2; i < kJobs; ++i) ASSERT_TRUE(pool.Post(gate.Job()));
  ASSERT_TRUE(gate.AwaitRunning(kWorkers));
  EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kWorkers));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(kJobs));
  EXPECT_EQ(gate.Peak(), kWorkers);
}

TEST(HandlerPoolTest, IdleThreadsEndAndABusyPoolStartsThemAgain) {
  HandlerPool pool(4, 128, base::Duration::zero());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Post(gate.Job()));
    ASSERT_TRUE(gate.AwaitRunning(4)) << "an ended thread is replaced when work comes";
    gate.Open();
    ASSERT_TRUE(gate.AwaitDone(4));
    EXPECT_TRUE(AwaitThreads(pool, 0));
  }
}

TEST(HandlerPoolTest, CloseRunsWhatIsQueuedAndRefusesLaterJobs) {
  HandlerPool pool(1, 128);
  Gate gate;
  std::atomic<int> after{0};
  ASSERT_TRUE(pool.Post(gate.Job()));
  ASSERT_TRUE(gate.AwaitRunning(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post([&] { ++after; }));
  std::thread closer([&] { pool.Close(); });
  gate.Open();
  closer.join();
  EXPECT_EQ(after.load(), 5);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_FALSE(pool.Post([] {}));
  EXPECT_FALSE(pool.Submit(base::Background(), [] {}));
}

}  // namespace
}  // namespace cv::component::dns
