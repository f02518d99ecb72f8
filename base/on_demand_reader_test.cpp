#include "base/on_demand_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_name.h"

namespace cv::base {
namespace {

using namespace std::chrono_literals;

TEST(OnDemandReaderTest, ItemsReachTheHandlerInOrderOnTheNamedThread) {
  auto queue = MakeChan<int>(64);
  ASSERT_TRUE(queue->TrySend(1));  // waiting before the reader starts
  std::mutex mu;
  std::vector<int> seen;
  std::vector<std::string> names;
  std::promise<void> all_seen;
  constexpr int kItems = 40;
  OnDemandReader<int> reader("reader-test", queue, [&](int& item) {
    std::lock_guard lock(mu);
    seen.push_back(item);
    names.push_back(ThreadName());
    if (static_cast<int>(seen.size()) == kItems) all_seen.set_value();
  });
  for (int i = 2; i <= kItems; ++i) ASSERT_TRUE(queue->Send(i));
  ASSERT_EQ(all_seen.get_future().wait_for(30s), std::future_status::ready);
  reader.Close();
  std::vector<int> expected;
  for (int i = 1; i <= kItems; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(names, std::vector<std::string>(kItems, "reader-test"));
}

TEST(OnDemandReaderTest, CloseWaitsForTheRunningHandlerAndLeavesTheRestQueued) {
  auto queue = MakeChan<int>(8);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  int handled = 0;
  OnDemandReader<int> reader("reader-test", queue, [&](int&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++handled;
  });
  ASSERT_TRUE(queue->TrySend(1));
  ASSERT_TRUE(queue->TrySend(2));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  std::future<void> closed = std::async(std::launch::async, [&] { reader.Close(); });
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout) << "waits for the handler";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(queue->Size(), 1u) << "the second item stays queued";
  ASSERT_TRUE(queue->TrySend(3));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queue->Size(), 2u) << "nothing is read after Close";
}

}  // namespace
}  // namespace cv::base
