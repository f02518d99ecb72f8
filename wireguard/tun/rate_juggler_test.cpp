#include "wireguard/tun/rate_juggler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cv::wireguard::tun {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(RateJugglerTest, PublishesTheRateOfEachFinishedPeriod) {
  RateJuggler rate;
  rate.Update(100, kSecond);  // the first period ran from 0
  EXPECT_EQ(rate.Current(), 100u);
  rate.Update(50, kSecond + kSecond / 5);  // within the period: only counted
  EXPECT_EQ(rate.Current(), 100u);
  rate.Update(50, kSecond + kSecond / 2);  // 100 bytes in half a second
  EXPECT_EQ(rate.Current(), 200u);
}

TEST(RateJugglerTest, SpinsOnlyWhileTheRateIsHighAndFresh) {
  struct Case {
    const char* name;
    std::uint64_t bytes_in_a_second;
    std::int64_t read_at;
    bool want;
  } cases[] = {
      {"high and fresh", kSpinloopRateThreshold, 2 * kSecond, true},
      {"high but stale", kSpinloopRateThreshold, 2 * kSecond + 1, false},
      {"low", kSpinloopRateThreshold - 1, kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateJuggler rate;
    rate.Update(c.bytes_in_a_second, kSecond);
    EXPECT_EQ(rate.ShouldSpin(c.read_at), c.want);
  }
}

TEST(RateJugglerTest, HugeCountsDoNotOverflow) {
  RateJuggler rate;
  rate.Update(40'000'000'000, 2 * kSecond);
  EXPECT_EQ(rate.Current(), 20'000'000'000u);
}

// For ThreadSanitizer: the reader and the writer share the estimator without locks.
TEST(RateJugglerTest, ReaderAndWriterUpdateTogether) {
  RateJuggler rate;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) rate.Update(1500);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(rate.ShouldSpin(RateJuggler::MonotonicNanos()));  // 30 MB in all: below 100 MB/s
}

}  // namespace
}  // namespace cv::wireguard::tun
