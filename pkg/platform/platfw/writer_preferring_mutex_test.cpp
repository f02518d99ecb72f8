#include "pkg/platform/platfw/writer_preferring_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace cv::platfw {
namespace {

// Threads count in slots of their own: a read lock released on another thread must still leave
// the lock free, or the writer below would wait for ever.
TEST(WriterPreferringMutexTest, AReaderMayReleaseOnAnotherThread) {
  WriterPreferringMutex mu;
  for (int i = 0; i < 3; ++i) std::thread([&] { mu.lock_shared(); }).join();
  for (int i = 0; i < 3; ++i) std::thread([&] { mu.unlock_shared(); }).join();
  mu.lock();
  mu.unlock();
  mu.lock_shared();
  mu.unlock_shared();
}

TEST(WriterPreferringMutexTest, WritersExcludeReadersAndEachOther) {
  constexpr int kReaders = 4;
  constexpr int kWriters = 2;
  constexpr int kRounds = 20000;
  WriterPreferringMutex mu;
  std::uint64_t first = 0;   // guarded by mu; a writer moves both
  std::uint64_t second = 0;  // likewise
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> torn{false};
  std::atomic<bool> shared_with_writer{false};

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock lock(mu);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0) shared_with_writer = true;
        if (first != second) torn = true;
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 10; ++i) {
        std::unique_lock lock(mu);
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) {
          shared_with_writer = true;
        }
        ++first;
        ++second;
        writers_inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_FALSE(torn);
  EXPECT_FALSE(shared_with_writer);
  EXPECT_EQ(first, std::uint64_t{kWriters} * (kRounds / 10));
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace cv::platfw
