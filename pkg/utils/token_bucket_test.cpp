#include "pkg/utils/token_bucket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>

#include "base/manual_clock.h"
#include "pkg/utils/slots.h"

namespace cv::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The coroutines run on io, polled by the test's thread; time moves only in Advance.
struct AsyncFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();

  template <class F>
  void Spawn(F f) {
    boost::asio::co_spawn(boost::asio::make_strand(io), std::move(f), boost::asio::detached);
  }
  // Runs what is ready; restarts io first, which stops whenever it runs out of work.
  void Poll() {
    io.restart();
    io.poll();
  }
  void Advance(base::Duration d) {
    clock->Advance(d);
    Poll();
  }
};

using TokenBucketTest = AsyncFixture;

TEST_F(TokenBucketTest, BurstThenOneTokenPerInterval) {
  TokenBucket bucket(128, 128, clock);
  int taken = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error last;
  Spawn([&]() -> boost::asio::awaitable<void> {
    for (;;) {
      last = co_await bucket.Wait(ctx);
      if (last) co_return;
      ++taken;
    }
  });
  Poll();
  EXPECT_EQ(taken, 128);  // the full burst at once
  // 1/128 s is 7812500 ns: one nanosecond short gives nothing, the rest one token.
  Advance(nanoseconds(7812499));
  EXPECT_EQ(taken, 128);
  Advance(nanoseconds(1));
  EXPECT_EQ(taken, 129);
  Advance(std::chrono::seconds(1));
  EXPECT_EQ(taken, 257);  // never faster than the rate, however long the wait
  cancel();
  Poll();
  EXPECT_EQ(taken, 257);
  EXPECT_TRUE(base::Is(last, base::Canceled)) << last.Message();
}

TEST_F(TokenBucketTest, IdleTimeRefillsNoMoreThanTheBurst) {
  TokenBucket bucket(10, 3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
  clock->Advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
  clock->Advance(milliseconds(100));
  EXPECT_TRUE(bucket.TryTake());
  EXPECT_FALSE(bucket.TryTake());
}

using SlotsTest = AsyncFixture;

TEST_F(SlotsTest, WaitersGetReleasedSlotsInOrderAndCancelledOnesGiveUp) {
  Slots slots(2);
  std::vector<int> got;
  std::vector<int> gave_up;
  std::vector<base::CancelFunc> cancels;
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancels.push_back(cancel);
    Spawn([&, i, ctx = ctx]() -> boost::asio::awaitable<void> {
      if (co_await slots.Acquire(ctx)) {
        got.push_back(i);
      } else {
        gave_up.push_back(i);
      }
    });
    Poll();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.Free(), 0u);
  cancels[2]();
  Poll();
  EXPECT_EQ(gave_up, (std::vector<int>{2}));
  slots.Release();
  Poll();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.Free(), 2u);  // every slot back, none lost to the waiter that gave up
  for (auto& cancel : cancels) cancel();
}

}  // namespace
}  // namespace cv::utils
