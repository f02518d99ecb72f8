#include "pkg/runtime/component/dns/thread_shards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace cv::component::dns {
namespace {

// The shards of count threads that are all alive when each takes its own.
std::vector<std::size_t> ShardsOfLiveThreads(std::size_t count) {
  std::vector<std::size_t> shards(count);
  std::latch all_taken(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&shards, &all_taken, i] {
      shards[i] = ThreadShard();
      all_taken.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) t.join();
  return shards;
}

TEST(ThreadShardsTest, LiveThreadsHoldSlotsOfTheirOwnThatEndedThreadsLeaveFree) {
  // Half the slots a wave, so that threads other tests left running cannot fill them; waves
  // that took fresh slots in turn would come round to this thread's slot.
  const std::size_t mine = ThreadShard();
  for (int wave = 0; wave < 3; ++wave) {
    std::vector<std::size_t> shards = ShardsOfLiveThreads(kThreadShards / 2);
    shards.push_back(mine);
    std::sort(shards.begin(), shards.end());
    EXPECT_EQ(std::adjacent_find(shards.begin(), shards.end()), shards.end()) << "wave " << wave;
  }
}

TEST(ThreadShardsTest, CounterSumsTheAddsOfEveryThread) {
  ShardedCounter counter;
  constexpr int kThreads = kThreadShards + 3;  // some threads share a slot
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 1000; ++i) counter.Add(t + 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.Sum(), 1000LL * kThreads * (kThreads + 1) / 2);
}

TEST(ThreadShardsTest, SharedHandsOutTheValueWithoutTouchingItsCount) {
  ShardedShared<int> shared;
  EXPECT_EQ(shared.Get(), nullptr);
  auto first = std::make_shared<int>(1);
  shared.Set(first);
  const long held = first.use_count();
  EXPECT_EQ(held, 1 + static_cast<long>(kThreadShards));
  std::shared_ptr<int> mine = shared.Get();
  std::shared_ptr<int> other;
  std::thread([&] { other = shared.Get(); }).join();
  EXPECT_EQ(mine.get(), first.get());
  EXPECT_EQ(other.get(), first.get());
  EXPECT_EQ(first.use_count(), held);

  shared.Set(std::make_shared<int>(2));
  EXPECT_EQ(*shared.Get(), 2);
  // The references taken before still hold the first value; the shards no longer do.
  EXPECT_EQ(*mine, 1);
  mine.reset();
  other.reset();
  EXPECT_EQ(first.use_count(), 1);
  shared.Set(nullptr);
  EXPECT_EQ(shared.Get(), nullptr);
}

}  // namespace
}  // namespace cv::component::dns
