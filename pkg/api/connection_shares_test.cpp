#include "pkg/api/connection_shares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::api {
namespace {

TEST(ConnectionSharesTest, EachCallerHoldsAtMostItsShareOfTheBound) {
  struct Step {
    std::string op;  // "take" or "give"
    std::string caller;
    bool want = true;   // Take's answer
    bool full = false;  // Full afterwards
  };
  const std::vector<Step> steps = {
      {"take", "uid 0"},
      {"take", "uid 0"},
      {"take", "uid 0", false},  // its share is taken
      {"take", "uid 1000"},
      {"take", "uid 1000", true, true},
      {"take", "uid 1001", false, true},  // the bound is reached
      {"give", "uid 0"},
      {"take", "uid 1001", true, true},
      {"give", "uid 1001"},
      {"give", "uid 1001"},  // more than it took: nothing
      {"take", "uid 0", true, true},
      {"take", "uid 1002", false, true},
  };
  ConnectionShares shares(4, 2);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + s.op + " " + s.caller);
    if (s.op == "take") {
      EXPECT_EQ(shares.Take(s.caller), s.want);
    } else {
      shares.Give(s.caller);
    }
    EXPECT_EQ(shares.Full(), s.full);
  }
}

}  // namespace
}  // namespace cv::api
