#include "pkg/runtime/component/connectivity/route_intent_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

RouteIntentEntry Entry(std::string_view kind, int priority, int order) {
  return {"r", "t", std::string(kind), priority, order};
}

TEST(RouteIntentTableTest, StrongestIntentAndAllFlags) {
  struct Case {
    const char* name;
    std::vector<RouteIntentEntry> added;
    int want_order;  // of the strongest
    model::RouteIntent want_flags;
  };
  const Case cases[] = {
      {"one", {Entry(kRouteIntentKindSource, 5, 1)}, 1, {.local_selection = true}},
      {"a stronger kind wins, the flags gather",
       {Entry(kRouteIntentKindDestination, 9, 1), Entry(kRouteIntentKindSource, 1, 2)},
       2,
       {.local_selection = true, .remote_request = true}},
      {"a weaker one later changes nothing but the flags",
       {Entry(kRouteIntentKindSource, 1, 1), Entry(kRouteIntentKindDestination, 9, 2)},
       1,
       {.local_selection = true, .remote_request = true}},
      {"of equals the first stays",
       {Entry(kRouteIntentKindSource, 3, 1), Entry(kRouteIntentKindSource, 3, 2)},
       1,
       {.local_selection = true}},
      {"a higher priority of one kind wins",
       {Entry(kRouteIntentKindSource, 3, 1), Entry(kRouteIntentKindSource, 4, 2)},
       2,
       {.local_selection = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteIntentTable table;
    table.Reset(2);
    for (const RouteIntentEntry& e : c.added) table.Add(1, e);
    ASSERT_EQ(table.strongest().size(), 2u);
    EXPECT_EQ(table.strongest()[0], nullptr);
    EXPECT_FALSE(table.flags()[0].Any());
    ASSERT_NE(table.strongest()[1], nullptr);
    EXPECT_EQ(table.strongest()[1]->order, c.want_order);
    EXPECT_EQ(table.flags()[1], c.want_flags);
  }
}

TEST(RouteIntentTableTest, LastingIntentsAreHeldWhereTheyAre) {
  const RouteIntentEntry permanent = Entry(kRouteIntentKindPermanent, 1000000, 0);
  RouteIntentTable table;
  table.Reset(1);
  table.Add(0, Entry(kRouteIntentKindSource, 1, 1));
  table.AddLasting(0, permanent, {.permanent_route = true});
  EXPECT_EQ(table.strongest()[0], &permanent);
  EXPECT_EQ(table.flags()[0],
            (model::RouteIntent{.permanent_route = true, .local_selection = true}));
  table.Reset(3);
  EXPECT_EQ(std::vector(table.strongest().begin(), table.strongest().end()),
            (std::vector<const RouteIntentEntry*>(3, nullptr)));
  EXPECT_FALSE(table.flags()[0].Any());
}

}  // namespace
}  // namespace cv::component::connectivity
