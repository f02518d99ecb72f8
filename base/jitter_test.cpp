#include "base/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(JitterTest, SpreadsOverHalfToOneAndAHalfTimesNominal) {
  const nanoseconds nominal = milliseconds(100);
  // Several threads draw at once: the source must be safe to share.
  std::vector<std::vector<nanoseconds>> draws(4);
  std::vector<std::thread> threads;
  for (auto& mine : draws) {
    threads.emplace_back([&mine, nominal] {
      for (int i = 0; i < 1000; ++i) mine.push_back(Jitter(nominal));
    });
  }
  for (std::thread& t : threads) t.join();

  nanoseconds low = nominal * 2;
  nanoseconds high{0};
  for (const auto& mine : draws) {
    for (nanoseconds d : mine) {
      ASSERT_GE(d, nominal / 2);
      ASSERT_LE(d, nominal * 3 / 2);
      low = std::min(low, d);
      high = std::max(high, d);
    }
  }
  // 4000 uniform draws reach both outer tenths of the range.
  EXPECT_LT(low, milliseconds(60));
  EXPECT_GT(high, milliseconds(140));
  EXPECT_EQ(Jitter(nanoseconds(0)), nanoseconds(0));
}

}  // namespace
}  // namespace cv::base
