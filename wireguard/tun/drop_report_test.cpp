#include "wireguard/tun/drop_report.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cv::wireguard::tun {
namespace {

constexpr std::int64_t kOneSecond = 1'000'000'000;

TEST(DropReportTest, ReportsAtMostOncePerInterval) {
  struct Step {
    std::uint64_t drops;
    std::int64_t at;
    std::optional<std::uint64_t> want;
  };
  const Step steps[] = {
      {2, 5 * kOneSecond, 2},             // the first drop is reported at once
      {3, 6 * kOneSecond, std::nullopt},  // within the interval: only counted
      {1, 15 * kOneSecond - 1, std::nullopt},
      {4, 15 * kOneSecond, 8},  // everything since the last report
      {1, 16 * kOneSecond, std::nullopt},
      {1, 40 * kOneSecond, 2},  // a quiet stretch changes nothing
  };
  DropReport report(10 * kOneSecond);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(report.Add(s.drops, s.at), s.want);
  }
}

// For ThreadSanitizer, and: concurrent drops are reported once and none is lost.
TEST(DropReportTest, ConcurrentDropsAreCountedOnce) {
  DropReport report(10 * kOneSecond);
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (std::optional<std::uint64_t> n = report.Add(1, kOneSecond)) reported += *n;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::optional<std::uint64_t> rest = report.Add(0, 20 * kOneSecond);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(reported.load() + *rest, 4000u);
}

}  // namespace
}  // namespace cv::wireguard::tun
