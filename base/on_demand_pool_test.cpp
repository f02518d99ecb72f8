#include "base/on_demand_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "base/thread_name.h"

namespace cv::base {
namespace {

using namespace std::chrono_literals;

TEST(OnDemandPoolTest, PostedJobsRunOnNamedThreadsStartedOnlyForWork) {
  OnDemandPool pool("dial-test", 2);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  std::mutex mu;
  std::set<std::string> names;
  std::promise<void> all_ran;
  constexpr int kJobs = 50;  // far more than threads: the rest wait queued
  int ran = 0;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      std::lock_guard lock(mu);
      names.insert(ThreadName());
      if (++ran == kJobs) all_ran.set_value();
    }));
  }
  ASSERT_EQ(all_ran.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(pool.ThreadCount(), 2u);
  pool.Close();
  EXPECT_EQ(names, std::set<std::string>{"dial-test"});
}

TEST(OnDemandPoolTest, AsyncRunOnPoolReportsWhetherTheJobRan) {
  struct Case {
    const char* name;
    bool closed;
    bool want_ran;
  };
  const Case cases[] = {{"open pool", false, true}, {"closed pool", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnDemandPool pool("async-test", 1);
    if (c.closed) pool.Close();
    bool job_ran = false;
    std::promise<bool> completed;
    AsyncRunOnPool(
        pool, [&] { job_ran = true; }, [&](bool ran) { completed.set_value(ran); });
    std::future<bool> result = completed.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.want_ran);
    EXPECT_EQ(job_ran, c.want_ran);
  }
}

}  // namespace
}  // namespace cv::base
