#include "tests/testsupport/allocations/allocations.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace cv::allocations {
namespace {

TEST(AllocationCounterTest, CountsTheCallsOfItsScope) {
  if (!kCounted) GTEST_SKIP() << "sanitizer builds keep their runtime's operator new";
  Counter mine;
  Counter every(Counter::kAllThreads);
  auto value = std::make_unique<int>(1);
  const std::uint64_t mine_before = mine.Count();
  const std::uint64_t every_before = every.Count();
  std::unique_ptr<int> other;
  std::thread([&] { other = std::make_unique<int>(2); }).join();
  const std::uint64_t others = every.Count() - mine.Count();

  EXPECT_EQ(mine_before, 1u);
  EXPECT_EQ(every_before, 1u);
  EXPECT_GE(others, 1u) << "the other thread's allocation counts for every thread only";
}

}  // namespace
}  // namespace cv::allocations
