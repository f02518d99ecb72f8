#include "pkg/runtime/component/dns/thread_shards.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace cv::component::dns {
namespace {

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
