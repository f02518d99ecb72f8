#include "wireguard/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testsupport/threads.h"

namespace cv::wireguard::ratelimiter {

class RatelimiterTestPeer {
 public:
  static bool Cleanup(Ratelimiter& limiter) {
    base::MutexLock lock(limiter.table_->mu);
    return Ratelimiter::CleanupLocked(*limiter.table_);
  }
  static std::size_t Size(Ratelimiter& limiter) {
    base::ReaderLock lock(limiter.table_->mu);
    return limiter.table_->entries.size();
  }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

base::Addr Parse(const std::string& text) { return base::ParseAddr(text).value(); }

// A limiter on a clock that moves only when the test says so.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limiter_.SetClock([this] { return Ratelimiter::Clock::time_point(nanoseconds(now_.load())); });
    limiter_.Init();
  }
  void Advance(nanoseconds d) { now_ += d.count(); }

  std::atomic<std::int64_t> now_{std::int64_t{1} << 40};
  Ratelimiter limiter_;
};

TEST_F(FakeClockTest, TokenBucket) {
  struct Step {
    nanoseconds advance;
    const char* addr;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const nanoseconds zero(0);
  const Case cases[] = {
      {"burst of a new address",
       {{zero, "192.0.2.1", true},
        {zero, "192.0.2.1", true},
        {zero, "192.0.2.1", true},
        {zero, "192.0.2.1", true},
        {zero, "192.0.2.1", false},
        {zero, "192.0.2.1", false}}},
      {"credit of exactly one message refuses it, one nanosecond more allows",
       {{zero, "192.0.2.2", true},
        {zero, "192.0.2.2", true},
        {zero, "192.0.2.2", true},
        {zero, "192.0.2.2", true},
        {zero, "192.0.2.2", false},
        {nanoseconds(1), "192.0.2.2", true},
        {zero, "192.0.2.2", false}}},
      {"refill at twenty per second",
       {{zero, "192.0.2.3", true},
        {zero, "192.0.2.3", true},
        {zero, "192.0.2.3", true},
        {zero, "192.0.2.3", true},
        {zero, "192.0.2.3", false},
        {milliseconds(50), "192.0.2.3", true},
        {zero, "192.0.2.3", false},
        {milliseconds(50), "192.0.2.3", true},
        {zero, "192.0.2.3", false}}},
      {"credit is capped after a long pause",
       {{zero, "2001:db8::1", true},
        {seconds(10), "2001:db8::1", true},
        {zero, "2001:db8::1", true},
        {zero, "2001:db8::1", true},
        {zero, "2001:db8::1", true},
        {zero, "2001:db8::1", false}}},
      {"addresses are independent, zones included",
       {{zero, "fe80::1%eth0", true},
        {zero, "fe80::1%eth0", true},
        {zero, "fe80::1%eth0", true},
        {zero, "fe80::1%eth0", true},
        {zero, "fe80::1%eth0", false},
        {zero, "fe80::1%eth1", true},
        {zero, "fe80::1", true},
        {zero, "::ffff:192.0.2.9", true},
        {zero, "192.0.2.9", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "step " << i);
      Advance(c.steps[i].advance);
      EXPECT_EQ(limiter_.Allow(Parse(c.steps[i].addr)), c.steps[i].want);
    }
  }
}

TEST_F(FakeClockTest, CleanupDropsOnlyIdleAddresses) {
  limiter_.Allow(Parse("192.0.2.1"));
  Advance(milliseconds(500));
  limiter_.Allow(Parse("192.0.2.2"));
  Advance(milliseconds(500));
  // 192.0.2.1 is exactly one second old: kept.
  EXPECT_FALSE(RatelimiterTestPeer::Cleanup(limiter_));
  EXPECT_EQ(RatelimiterTestPeer::Size(limiter_), 2u);

  Advance(nanoseconds(1));
  EXPECT_FALSE(RatelimiterTestPeer::Cleanup(limiter_));
  EXPECT_EQ(RatelimiterTestPeer::Size(limiter_), 1u);

  Advance(seconds(1));
  EXPECT_TRUE(RatelimiterTestPeer::Cleanup(limiter_));
  EXPECT_EQ(RatelimiterTestPeer::Size(limiter_), 0u);
}

TEST_F(FakeClockTest, InitStartsFromAnEmptyTable) {
  const base::Addr addr = Parse("192.0.2.1");
  while (limiter_.Allow(addr)) {
  }
  limiter_.Init();
  EXPECT_EQ(RatelimiterTestPeer::Size(limiter_), 0u);
  EXPECT_TRUE(limiter_.Allow(addr));
}

// The cleaner's timer runs on real time: the one test that waits for it (about a second).
TEST_F(FakeClockTest, CleanerDropsIdleAddresses) {
  limiter_.Allow(Parse("192.0.2.1"));
  Advance(seconds(2));
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (RatelimiterTestPeer::Size(limiter_) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(RatelimiterTestPeer::Size(limiter_), 0u);
}

TEST(RatelimiterTest, InitTakesTheClockSetSinceAnEarlierInit) {
  Ratelimiter limiter;
  limiter.Init();
  // A clock a second on at every reading refills the bucket before each message.
  limiter.SetClock([now = Ratelimiter::Clock::now()]() mutable { return now += seconds(1); });
  limiter.Init();
  const base::Addr addr = Parse("192.0.2.1");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.Allow(addr)) << i;
}

TEST(RatelimiterTest, ConcurrentAllowWithRestarts) {
  Ratelimiter limiter;
  limiter.Init();
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "10.0." + std::to_string(t) + "." + std::to_string(i % 7);
        if (limiter.Allow(Parse(text))) ++allowed;
      }
    });
  }
  for (int i = 0; i < 5; ++i) limiter.Init();
  for (std::thread& thread : threads) thread.join();
  limiter.Close();
  limiter.Close();
  EXPECT_GE(allowed.load(), 4 * 7);
}

TEST(RatelimiterTest, LimitersWithCleanersAddNoThreads) {
  const base::Addr addr = Parse("192.0.2.1");
  Ratelimiter first;  // starts the executor the cleaners run on
  first.Init();
  first.Allow(addr);
  const int before = testsupport::ThreadCount();
  std::vector<std::unique_ptr<Ratelimiter>> limiters;
  for (int i = 0; i < 50; ++i) {
    limiters.push_back(std::make_unique<Ratelimiter>());
    limiters.back()->Init();
    EXPECT_TRUE(limiters.back()->Allow(addr));  // arms its cleaner
  }
  EXPECT_LE(testsupport::ThreadCount(), before);
}

}  // namespace
}  // namespace cv::wireguard::ratelimiter
