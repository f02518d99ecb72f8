// Many API callers race Stop and WaitStopped while lifecycle actions run; run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::RuntimeFixture;

class ConcurrencyTest : public RuntimeFixture {};

TEST_F(ConcurrencyTest, CallersOnManyThreadsWhileTheRuntimeActivatesAndStops) {
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      while (!stop) {
        // Real deadlines: the manual clock never ends these waits.
        auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
        switch (i % 3) {
          case 0:
            runtime_->Activate(ctx).IgnoreError();
            break;
          case 1:
            runtime_->Deactivate(ctx).IgnoreError();
            break;
          default:
            static_cast<void>(runtime_->GetRuntimeInfo(ctx));
            static_cast<void>(runtime_->GetNode(ctx, "x"));
        }
        cancel();
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    peer_->Post(std::make_shared<fsm::EventSimple>(kEventUpRequest));
    peer_->Post(std::make_shared<fsm::EventSimple>(kEventDownRequest));
    registry_->AnnounceStateChange();
  }
  runtime_->Stop();
  std::jthread waiter([&] { runtime_->WaitStopped(); });
  runtime_->WaitStopped();
  waiter.join();
  stop = true;
  callers.clear();  // every caller returns: the ended runtime refuses at once
  EXPECT_EQ(peer_->State(), kStateTerminated);
}

}  // namespace
}  // namespace cv::runtime
