#include "pkg/runtime/loop_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv::runtime {
namespace {

TEST(LoopLaunchTest, StopsAndLaunchesInAnyOrder) {
  // Steps: l = launch (the loop ends itself at once), s = request a stop, w = wait for the end.
  // Wanted: what Launch and RequestStop return, in order, and how often the loop ran.
  struct Case {
    std::string name;
    std::string steps;
    std::vector<bool> want;
    int want_runs;
  };
  const std::vector<Case> cases = {
      {"stop before launch: nothing runs", "swl", {true, false}, 0},
      {"launch then stop: the ended loop needs no stop", "lws", {true, false}, 1},
      {"wait without launch returns", "w", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopLaunch launch;
    std::atomic<int> runs = 0;
    std::vector<bool> got;
    for (char step : c.steps) {
      if (step == 'l') {
        got.push_back(launch.Launch([&] {
          ++runs;
          launch.MarkEnded();
        }));
      } else if (step == 's') {
        got.push_back(launch.RequestStop());
      } else {
        launch.WaitEnded();
      }
    }
    launch.WaitEnded();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(runs.load(), c.want_runs);
  }
}

TEST(LoopLaunchTest, StopWhileRunningIsForTheLoop) {
  LoopLaunch launch;
  std::atomic<bool> stop_seen = false;
  std::atomic<bool> stopped = false;
  ASSERT_TRUE(launch.Launch([&] {
    // The stop below is asked for while the loop still runs.
    while (!stopped.load()) {
    }
    launch.MarkEnded();
  }));
  stop_seen = launch.RequestStop();
  stopped = true;
  launch.WaitEnded();
  EXPECT_TRUE(stop_seen.load());
}

TEST(LoopLaunchTest, SecondLaunchThrows) {
  LoopLaunch launch;
  ASSERT_TRUE(launch.Launch([&] { launch.MarkEnded(); }));
  EXPECT_THROW((void)launch.Launch([] {}), std::logic_error);
  launch.WaitEnded();
}

}  // namespace
}  // namespace cv::runtime
