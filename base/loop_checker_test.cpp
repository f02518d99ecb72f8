#include "base/loop_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace cv::base {
namespace {

bool OnOtherThread(const LoopChecker& checker) {
  bool on = false;
  std::thread([&] { on = checker.CalledOnLoop(); }).join();
  return on;
}

TEST(LoopCheckerTest, PassesTheBoundThreadOnly) {
  struct Case {
    std::string name;
    void (*step)(LoopChecker&);
    bool here, elsewhere;
  };
  std::vector<Case> cases = {
      {"unbound passes every thread", [](LoopChecker&) {}, true, true},
      {"bound here", [](LoopChecker& c) { c.Bind(); }, true, false},
      {"detached", [](LoopChecker& c) { c.Detach(); }, true, true},
  };
  LoopChecker checker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step(checker);
    EXPECT_EQ(checker.CalledOnLoop(), c.here);
    EXPECT_EQ(OnOtherThread(checker), c.elsewhere);
  }
  LoopChecker other;
  std::thread([&] { other.Bind(); }).join();
  EXPECT_FALSE(other.CalledOnLoop());
}

TEST(LoopCheckerDeathTest, ACallOffTheLoopEndsCheckedBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopChecker checker;
  std::thread([&] { checker.Bind(); }).join();
#if CV_DCHECK_IS_ON
  EXPECT_DEATH(DCHECK_ON_LOOP(checker), "loop_checker_test.cpp:[0-9]+: called off its loop");
#else
  DCHECK_ON_LOOP(checker);  // checks nothing
#endif
  checker.Bind();
  DCHECK_ON_LOOP(checker);
}

}  // namespace
}  // namespace cv::base
