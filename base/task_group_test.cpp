#include "base/task_group.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace cv::base {
namespace {

TEST(TaskGroup, DestroyingCancelsAndJoinsRunningTasks) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Start(Background(), [&](const Context& ctx) {
        ctx.Wait(std::chrono::hours(1));
        ended++;
      });
    }
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, TaskContextEndsWithItsParent) {
  TaskGroup group;
  auto [parent, cancel] = WithCancel(Background());
  std::atomic<bool> ended{false};
  group.Start(parent, [&](const Context& ctx) {
    ctx.Wait(std::chrono::hours(1));
    ended = true;
  });
  cancel();
  group.CancelAndJoin();
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, OwnerDestroyedFromItsOwnTaskDoesNotDeadlock) {
  auto group = std::make_shared<std::unique_ptr<TaskGroup>>(std::make_unique<TaskGroup>());
  std::atomic<bool> done{false};
  (*group)->Spawn([] {},
                  [group, &done] {
                    group->reset();
                    done = true;
                  });
  while (!done.load()) std::this_thread::yield();
}

}  // namespace
}  // namespace cv::base
