#include "base/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace cv::base {
namespace {

// The CPUs the calling thread may use now, lowest first.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(UsableCpuCountTest, FollowsTheAffinityMaskOfTheCallingThread) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCpuCount(), allowed.size());

  struct Case {
    const char* name;
    std::size_t cpus;
  };
  const Case cases[] = {{"one CPU", 1}, {"two CPUs", 2}, {"all but one", allowed.size() - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cpus == 0 || c.cpus > allowed.size()) continue;  // the machine has too few
    unsigned seen = 0;
    // On a thread of its own, so the test's thread keeps its mask.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < c.cpus; ++i) CPU_SET(allowed[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      seen = UsableCpuCount();
    }).join();
    EXPECT_EQ(seen, c.cpus);
  }
}

}  // namespace
}  // namespace cv::base
