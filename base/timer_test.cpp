#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace cv::base {
namespace {

using std::chrono::milliseconds;

// Upper bound for things that should happen soon; only reached on failure.
constexpr auto kPatience = std::chrono::seconds(5);

// Waits until counter reaches want or patience runs out.
bool Reaches(const std::atomic<int>& counter, int want) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (counter.load() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ExecutorTest, PoolRunsPostedWorkConcurrently) {
  // Two tasks that wait for each other finish only when two threads run them.
  std::latch both(2);
  std::promise<std::thread::id> first;
  std::promise<std::thread::id> second;
  Executor::Get().Post([&] {
    both.arrive_and_wait();
    first.set_value(std::this_thread::get_id());
  });
  Executor::Get().Post([&] {
    both.arrive_and_wait();
    second.set_value(std::this_thread::get_id());
  });
  auto a = first.get_future();
  auto b = second.get_future();
  ASSERT_EQ(a.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(a.get(), std::this_thread::get_id());
}

TEST(TimerTest, FiresOnceOnExecutorThread) {
  std::atomic<int> runs{0};
  std::promise<std::thread::id> ran_on;
  auto timer = Timer::AfterFunc(milliseconds(1), [&] {
    if (runs.fetch_add(1) == 0) ran_on.set_value(std::this_thread::get_id());
  });
  auto future = ran_on.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  EXPECT_FALSE(timer->Stop());  // already fired
  std::this_thread::sleep_for(milliseconds(3));
  EXPECT_EQ(runs, 1);
}

TEST(TimerTest, StopBeforeExpiryPreventsCallback) {
  std::atomic<int> runs{0};
  auto timer = Timer::AfterFunc(milliseconds(2), [&] { runs.fetch_add(1); });
  ASSERT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());  // second Stop prevents nothing more
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(runs, 0);
}

TEST(TimerTest, DroppedHandleStillFires) {
  std::atomic<int> runs{0};
  Timer::AfterFunc(milliseconds(1), [&] { runs.fetch_add(1); });
  EXPECT_TRUE(Reaches(runs, 1));
}

TEST(TimerTest, ResetRearms) {
  std::atomic<int> runs{0};
  auto timer = Timer::AfterFunc(std::chrono::hours(1), [&] { runs.fetch_add(1); });
  EXPECT_TRUE(timer->Reset(milliseconds(1)));  // was pending
  ASSERT_TRUE(Reaches(runs, 1));
  EXPECT_FALSE(timer->Reset(milliseconds(1)));  // had fired; fires again
  ASSERT_TRUE(Reaches(runs, 2));
  ASSERT_FALSE(timer->Stop());
  timer->Reset(std::chrono::hours(1));
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Reset(milliseconds(1)));  // stopped timers restart too
  EXPECT_TRUE(Reaches(runs, 3));
}

TEST(TimerTest, StopRacingExpiryNeverLosesOrDoublesACallback) {
  // Stop returns true exactly for the timers whose callback never runs.
  constexpr int kTimers = 400;
  std::vector<std::atomic<int>> runs(kTimers);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(
        Timer::AfterFunc(std::chrono::microseconds(i % 4 * 100), [&runs, i] { runs[i]++; }));
  }
  std::vector<char> prevented(kTimers);  // not vector<bool>: the stoppers write neighbours
  std::thread stopper_a([&] {
    for (int i = 0; i < kTimers; i += 2) prevented[i] = timers[i]->Stop();
  });
  std::thread stopper_b([&] {
    for (int i = 1; i < kTimers; i += 2) prevented[i] = timers[i]->Stop();
  });
  stopper_a.join();
  stopper_b.join();
  const auto want = std::count(prevented.begin(), prevented.end(), 0);
  auto fired = [&] {
    int n = 0;
    for (const auto& r : runs) n += r.load();
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (fired() < want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(2));  // a wrongly running callback would show now
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(runs[i], prevented[i] ? 0 : 1) << "timer " << i;
  }
}

}  // namespace
}  // namespace cv::base
