#include "pkg/fsm/strand_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "pkg/fsm/strand_loop_testing.h"

namespace cv::fsm {
namespace {

// An ended machine takes no more events: posts from a plain thread, more than the queue holds,
// return without anyone draining them.
TEST(StrandLoopTest, PostsToAnEndedMachineNeverWait) {
  FSM machine;
  machine.InitialState("A").On("End", [](const Event&) -> Transition { return {"Z", {}}; });
  machine.TerminalState("Z").IgnoreOtherEvents();
  auto strand = std::make_shared<testing::ManualStrand>();
  auto owner = std::make_shared<int>(0);
  auto loop = std::make_shared<StrandLoop>(machine, strand, owner);
  loop->Post(std::make_shared<EventSimple>("End"));
  strand->RunPending();
  ASSERT_TRUE(loop->Done());
  auto posted = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < 3 * kEventQueueCapacity; ++i) {
      loop->Post(std::make_shared<EventSimple>("Late"));
    }
  });
  posted.wait();
  EXPECT_EQ(machine.State(), "Z");
}

// TryPost refuses at the queue's bound and accepts again once the loop has drained it; the
// refused events are never handled.
TEST(StrandLoopTest, TryPostDropsAtTheBound) {
  FSM machine;
  int handled = 0;
  machine.InitialState("A").On("Tick", [&](const Event&) -> Transition {
    ++handled;
    return {};
  });
  machine.TerminalState("Z");
  auto strand = std::make_shared<testing::ManualStrand>();
  auto owner = std::make_shared<int>(0);
  auto loop = std::make_shared<StrandLoop>(machine, strand, owner);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < kEventQueueCapacity + 5; ++i) {
    accepted += loop->TryPost(std::make_shared<EventSimple>("Tick")) ? 1 : 0;
  }
  EXPECT_EQ(accepted, kEventQueueCapacity);
  strand->RunPending();
  EXPECT_EQ(handled, static_cast<int>(kEventQueueCapacity));
  EXPECT_TRUE(loop->TryPost(std::make_shared<EventSimple>("Tick")));
  strand->RunPending();
  EXPECT_EQ(handled, static_cast<int>(kEventQueueCapacity) + 1);
}

}  // namespace
}  // namespace cv::fsm
