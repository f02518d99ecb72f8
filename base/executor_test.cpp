#include "base/executor.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>

namespace cv::base {
namespace {

// What fn returns when it runs on a thread of io.
template <class Fn>
auto RunOn(boost::asio::io_context& io, Fn fn) {
  std::promise<decltype(fn())> result;
  boost::asio::post(io, [&] { result.set_value(fn()); });
  return result.get_future().get();
}

TEST(ExecutorTest, ItsThreadsKnowThemselves) {
  EXPECT_FALSE(OnExecutorThread());
  EXPECT_TRUE(RunOn(Executor::Get().io(), [] { return OnExecutorThread(); }));
  EXPECT_TRUE(RunOn(Executor::Get().serial_io(), [] { return OnExecutorThread(); }));
  // Any other thread may wait.
  AssertMayBlock("a test's wait");
}

TEST(ExecutorDeathTest, ABlockingWaitOnAnExecutorThreadEndsDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without NDEBUG the process ends; with it the call returns.
  EXPECT_DEBUG_DEATH(RunOn(Executor::Get().io(),
                           [] {
                             AssertMayBlock("closing the candidate");
                             return true;
                           }),
                     "closing the candidate would block executor thread executor");
}

}  // namespace
}  // namespace cv::base
