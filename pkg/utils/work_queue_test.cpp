#include "pkg/utils/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// Abandoned work must never reach into the finished stack frame of the caller that gave up;
// have AddressSanitizer check that.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace cv::utils {
namespace {

using std::chrono_literals::operator""ms;

// Runs the queue's owner loop on its own thread until the queue is closed.
class Owner {
 public:
  explicit Owner(WorkQueue queue)
      : queue_(queue), thread_([queue] {
          while (std::optional<WorkPtr> work = queue.Channel().Recv()) (*work)->Execute();
        }) {}
  ~Owner() {
    queue_.Channel().Close();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  WorkQueue queue_;
  std::thread thread_;
};

// Waits until the queue holds n items; nothing receives, so they stay.
void WaitForQueued(const WorkQueue& queue, std::size_t n) {
  while (queue.Channel().Size() < n) std::this_thread::sleep_for(1ms);
}

TEST(WorkQueueTest, ScheduleRunsOnTheOwnerAndWaits) {
  WorkQueue queue = NewWorkQueue(8);
  Owner owner(queue);
  std::vector<std::thread> schedulers;
  std::vector<int> runs;  // only the owner touches it
  for (int t = 0; t < 4; ++t) {
    schedulers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::thread::id ran_on;
        ASSERT_TRUE(queue
                        .Schedule([&] {
                          ran_on = std::this_thread::get_id();
                          runs.push_back(t);
                        })
                        .ok());
        EXPECT_EQ(ran_on, owner.id());  // written before Schedule returned
      }
    });
  }
  for (std::thread& scheduler : schedulers) scheduler.join();
  EXPECT_EQ(runs.size(), 200u);
}

TEST(WorkQueueTest, ScheduleWithContextWaitsForTheRun) {
  WorkQueue queue = NewWorkQueue(8);
  Owner owner(queue);
  bool ran = false;
  EXPECT_TRUE(queue.ScheduleWithContext(base::Background(), [&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
}

TEST(WorkQueueTest, FullQueueAndEndedContextQueuesNothing) {
  WorkQueue queue = NewWorkQueue(1);
  const WorkPtr filler = NewWork([] {});
  ASSERT_TRUE(queue.Channel().TrySend(filler));

  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [expiring, stop] = base::WithTimeout(base::Background(), 5ms);
  struct Case {
    std::string name;
    base::Context ctx;
    base::Error want;
  };
  const Case cases[] = {
      {"cancelled before", cancelled, base::Canceled},
      {"deadline while waiting for room", expiring, base::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    EXPECT_EQ(queue.ScheduleWithContext(c.ctx, [&] { ran = true; }), c.want);
    EXPECT_FALSE(ran);
  }
  stop();
  EXPECT_EQ(queue.Channel().TryRecv(), filler);
  EXPECT_EQ(queue.Channel().TryRecv(), std::nullopt);
}

// The caller gives up after its work was queued and its thread (and stack) is gone before the
// owner runs the work; the work must then touch only what it owns.
TEST(WorkQueueTest, AbandonedWorkRunsLaterSafely) {
  WorkQueue queue = NewWorkQueue(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto results = std::make_shared<std::vector<std::string>>();
  base::Error returned;
  std::thread caller([&, queue, ctx = ctx] {
    std::string label = "late run";  // on the caller's stack
    returned = queue.ScheduleWithContext(ctx, [label, results] { results->push_back(label); });
  });
  WaitForQueued(queue, 1);
  cancel();
  caller.join();
  EXPECT_EQ(returned, base::Canceled);
  EXPECT_TRUE(results->empty());

  Owner owner(queue);
  ASSERT_TRUE(queue.Schedule([] {}).ok());  // runs after the abandoned work
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front(), "late run");
}

TEST(WorkQueueTest, ClosedQueueRunsNothing) {
  WorkQueue queue = NewWorkQueue(1);
  queue.Channel().Close();
  bool ran = false;
  EXPECT_EQ(queue.Schedule([&] { ran = true; }), base::ErrChanClosed);
  EXPECT_EQ(queue.ScheduleWithContext(base::Background(), [&] { ran = true; }),
            base::ErrChanClosed);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace cv::utils
