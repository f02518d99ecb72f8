#include "pkg/runtime/component/connectivity/route_suppressions.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace cv::component::connectivity {
namespace {

using RouteID = ::cv::connectivity::RouteID;

TEST(RouteSuppressionsTest, SuppressorsMergeAscendingAndDistinct) {
  struct Add {
    RouteID route;
    std::vector<RouteID> suppressors;
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::unordered_map<RouteID, std::vector<RouteID>> want;
  };
  const Case cases[] = {
      {"merged in order, once each",
       {{"r", {"c", "a"}}, {"r", {"b", "a"}}},
       {{"r", {"a", "b", "c"}}}},
      {"the route itself and empty ids count for nothing",
       {{"r", {"r", "", "x"}}, {"", {"x"}}},
       {{"r", {"x"}}}},
      {"no entry for a route left without a suppressor", {{"r", {"r"}}, {"s", {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteSuppressions suppressions;
    for (const Add& add : c.adds) suppressions.Add(add.route, add.suppressors);
    EXPECT_EQ(suppressions.suppressed_by(), c.want);
    EXPECT_TRUE(suppressions.causes().empty());
  }
}

TEST(RouteSuppressionsTest, LaterCauseReplacesEarlier) {
  RouteSuppressions suppressions;
  suppressions.SetCause("r", "preferredPeer");
  suppressions.SetCause("r", "fallbackElection");
  suppressions.SetCause("s", "preferredPeer");
  EXPECT_EQ(suppressions.causes(), (std::unordered_map<RouteID, std::string>{
                                       {"r", "fallbackElection"}, {"s", "preferredPeer"}}));
  EXPECT_TRUE(suppressions.suppressed_by().empty());
}

}  // namespace
}  // namespace cv::component::connectivity
