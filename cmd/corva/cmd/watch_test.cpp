#include "cmd/corva/cmd/watch.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

TEST(WatchTest, WithoutWatchTheStepRunsOnceAndWatchNeedsATerminal) {
  std::string out;
  int calls = 0;
  const auto step = [&](const base::Context&) {
    ++calls;
    return base::Error();
  };
  EXPECT_FALSE(RunWatchableView(base::Background(), Writer::ToText(&out), false, step));
  EXPECT_EQ(calls, 1);
  const base::Error err = RunWatchableView(base::Background(), Writer::ToText(&out), true, step);
  EXPECT_EQ(err.Message(), "--watch requires terminal output");
  EXPECT_TRUE(IsUsageError(err));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace cv::corva
