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

}  // namespace
}  // namespace cv::fsm
