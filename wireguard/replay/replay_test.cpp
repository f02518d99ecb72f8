#include "wireguard/replay/replay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace cv::wireguard::replay {
namespace {

// Reject-After-Messages, the limit the receive path passes.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() - (1 << 13);
constexpr std::uint64_t kWindow = 8128;

struct Step {
  std::uint64_t counter;
  bool want;
};

TEST(FilterTest, ValidateCounter) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t limit = kLimit;
  };
  const Case cases[] = {
      {"fresh filter takes zero once", {{0, true}, {0, false}}},
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}, {1, false}}},
      {"out of order within the window",
       {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}, {6, true}, {5, false}}},
      {"duplicate of the newest", {{9, true}, {9, false}}},
      {"oldest counter still judged",
       {{10000, true}, {10000 - kWindow, true}, {10000 - kWindow, false}}},
      {"one behind the window is too old", {{10000, true}, {10000 - kWindow - 1, false}}},
      {"too old even when never seen", {{kWindow + 1, true}, {0, false}, {1, true}}},
      {"whole window of counters",
       [] {
         std::vector<Step> steps;
         for (std::uint64_t i = 1; i <= kWindow + 64; ++i) steps.push_back({i, true});
         steps.push_back({63, false});  // more than a window behind
         steps.push_back({64, false});  // judged, already seen
         steps.push_back({kWindow + 64, false});
         return steps;
       }()},
      {"far jump clears the ring",
       {{5, true},
        {1'000'000, true},
        {5, false},
        {1'000'000 - 1, true},
        {1'000'000 - kWindow, true},
        {1'000'000, false}}},
      {"jump of exactly one ring",
       {{100, true}, {100 + 128 * 64, true}, {100 + 127 * 64, true}, {100 + 128 * 64 - 1, true}}},
      {"a block is cleared when the window comes round to it",
       {{1, true}, {127 * 64, true}, {1 + 128 * 64, true}, {1 + 128 * 64, false}}},
      {"limit itself is refused", {{kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false}}},
      {"above the limit", {{std::numeric_limits<std::uint64_t>::max(), false}, {0, true}}},
      {"small limit", {{10, false}, {11, false}, {9, true}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "step " << i << " counter " << c.steps[i].counter);
      EXPECT_EQ(filter.ValidateCounter(c.steps[i].counter, c.limit), c.steps[i].want);
    }
  }
}

TEST(FilterTest, ResetForgetsCounters) {
  Filter filter;
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(filter.ValidateCounter(i, kLimit));
  filter.Reset();
  EXPECT_TRUE(filter.ValidateCounter(0, kLimit));
  EXPECT_TRUE(filter.ValidateCounter(1, kLimit));
  EXPECT_TRUE(filter.ValidateCounter(100, kLimit));
  EXPECT_TRUE(filter.ValidateCounter(64, kLimit));
  EXPECT_FALSE(filter.ValidateCounter(100, kLimit));
}

}  // namespace
}  // namespace cv::wireguard::replay
