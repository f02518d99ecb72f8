#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

using std::chrono::milliseconds;

TEST(WaitGroupTest, WaitReturnsOnceAllAreDone) {
  WaitGroup group;
  group.Wait();  // zero: returns at once
  EXPECT_TRUE(group.Wait(Background()));

  constexpr int kWorkers = 8;
  std::vector<int> results(kWorkers);  // plain ints: Wait must order the workers' writes
  group.Add(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      results[i] = i + 1;
      group.Done();
    });
  }
  group.Wait();
  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(results[i], i + 1);
  for (std::thread& t : workers) t.join();
}

TEST(WaitGroupTest, WaitWithContextGivesUpWhenItEnds) {
  WaitGroup group;
  group.Add(1);
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(3));
  EXPECT_FALSE(group.Wait(ctx));

  auto [live, cancel_live] = WithCancel(Background());
  std::thread finisher([&] {
    std::this_thread::sleep_for(milliseconds(2));
    group.Done();
  });
  EXPECT_TRUE(group.Wait(live));
  finisher.join();
  cancel_live();
}

TEST(WaitGroupTest, NegativeCounterIsAProgrammingError) {
  WaitGroup group;
  group.Add(2);
  EXPECT_THROW(group.Add(-3), std::logic_error);
  group.Done();
  group.Done();
  EXPECT_THROW(group.Done(), std::logic_error);
}

TEST(OnceTest, RunsOnceAndCallersSeeItsEffects) {
  for (int round = 0; round < 5; ++round) {
    Once once;
    int runs = 0;  // plain: only the single run writes it
    int value = 0;
    std::vector<int> seen(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      callers.emplace_back([&, i] {
        once.Do([&] {
          ++runs;
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // others must wait
          value = 42;
        });
        seen[i] = value;
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(runs, 1);
    for (int v : seen) EXPECT_EQ(v, 42);
  }
}

TEST(OnceTest, ThrowingRunStillCounts) {
  Once once;
  EXPECT_THROW(once.Do([] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  once.Do([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace cv::base
