#include "pkg/utils/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cv::utils {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

TEST(SleepWithContextTest, TrueWhenTheDurationElapses) {
  EXPECT_TRUE(SleepWithContext(base::Background(), 1ms));
}

TEST(SleepWithContextTest, FalseWhenTheContextAlreadyEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(SleepWithContext(ctx, 10s));
}

TEST(SleepWithContextTest, FalseAsSoonAsTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_FALSE(SleepWithContext(ctx, 10s));
  canceller.join();
}

}  // namespace
}  // namespace cv::utils
