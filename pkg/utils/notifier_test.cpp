#include "pkg/utils/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/executor.h"

namespace cv::utils {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Receives with a generous bound so a broken delivery fails the test instead of hanging it.
base::Result<int> RecvSoon(base::Chan<int>& queue) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  base::Result<int> value = queue.Recv(ctx);
  cancel();
  return value;
}

base::ChanPtr<int> FullQueue(int held) {
  base::ChanPtr<int> queue = base::MakeChan<int>(1);
  queue->TrySend(held);
  return queue;
}

TEST(NotifierTest, FansOutToOpenFullAndClosedObservers) {
  Notifier<int> notifier = NewNotifier<int>();
  base::ChanPtr<int> open = base::MakeChan<int>(4);
  base::ChanPtr<int> full = FullQueue(1);
  base::ChanPtr<int> closed = base::MakeChan<int>(4);
  closed->Close();
  notifier.Register(open);
  notifier.Register(open);  // once only
  notifier.Register(full);
  notifier.Register(closed);

  notifier.Notify(7);  // returns although one observer is full

  EXPECT_EQ(open->TryRecv(), 7);
  EXPECT_EQ(open->TryRecv(), std::nullopt);
  EXPECT_EQ(closed->TryRecv(), std::nullopt);
  EXPECT_EQ(full->TryRecv(), 1);
  base::Result<int> late = RecvSoon(*full);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(*late, 7);
}

TEST(NotifierTest, UnregisteredObserverGetsNothing) {
  Notifier<int> notifier = NewNotifier<int>();
  base::ChanPtr<int> kept = base::MakeChan<int>(4);
  base::ChanPtr<int> dropped = base::MakeChan<int>(4);
  notifier.Register(kept);
  notifier.Register(dropped);
  notifier.Unregister(dropped);
  notifier.Notify(3);
  EXPECT_EQ(kept->TryRecv(), 3);
  EXPECT_EQ(dropped->TryRecv(), std::nullopt);
}

TEST(NotifierTest, LateDeliveryStopsWhenTheObserverCloses) {
  Notifier<int> notifier = NewNotifier<int>();
  base::ChanPtr<int> full = FullQueue(1);
  notifier.Register(full);
  notifier.Notify(2);
  full->Close();
  std::this_thread::sleep_for(30ms);  // a few retries meet the closed queue
  EXPECT_EQ(full->TryRecv(), 1);
  EXPECT_EQ(full->TryRecv(), std::nullopt);
}

TEST(NotifierTest, LateDeliveryGivesUpAfterItsLimit) {
  Notifier<int> notifier = NewNotifier<int>();
  base::ChanPtr<int> full = FullQueue(1);
  notifier.Register(full);
  notifier.Notify(2);
  std::this_thread::sleep_for(kLateDeliveryLimit + 100ms);
  EXPECT_EQ(full->TryRecv(), 1);
  std::this_thread::sleep_for(50ms);  // longer than any pause between retries
  EXPECT_EQ(full->TryRecv(), std::nullopt);
}

// Waiting deliveries must not hold the executor's few threads: with more full observers than
// threads, a task posted afterwards still runs well before the delivery limit.
TEST(NotifierTest, LateDeliveriesLeaveTheExecutorFree) {
  Notifier<int> notifier = NewNotifier<int>();
  std::vector<base::ChanPtr<int>> observers;
  for (int i = 0; i < 64; ++i) {
    observers.push_back(FullQueue(0));
    notifier.Register(observers.back());
  }
  notifier.Notify(1);
  std::promise<void> ran;
  base::Executor::Get().Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kLateDeliveryLimit - 100ms), std::future_status::ready);
  for (base::ChanPtr<int>& observer : observers) observer->Close();
}

TEST(NotifierTest, ConcurrentNotifyRegisterAndUnregister) {
  Notifier<int> notifier = NewNotifier<int>();
  base::ChanPtr<int> steady = base::MakeChan<int>(1024);
  notifier.Register(steady);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      base::ChanPtr<int> passing = base::MakeChan<int>(1);
      notifier.Register(passing);
      notifier.Unregister(passing);
      passing->Close();  // ends any late delivery to it
    }
  });
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t) {
    notifiers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) notifier.Notify(i);
    });
  }
  for (std::thread& thread : notifiers) thread.join();
  done = true;
  churn.join();
  EXPECT_EQ(steady->Size(), 300u);
}

}  // namespace
}  // namespace cv::utils
