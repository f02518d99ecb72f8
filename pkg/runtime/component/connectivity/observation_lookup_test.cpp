#include "pkg/runtime/component/connectivity/observation_lookup.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cv::component::connectivity {
namespace {

TEST(ObservationLookupTest, LatestObservationOfEachID) {
  struct Case {
    std::string name;
    std::vector<std::string> observed;  // the observations' ids, in list order
    std::vector<std::string> asked;     // in this order
    std::vector<int> want;              // positions; -1 for none
    std::map<std::string, std::size_t> want_each;
    bool confirmed = true;  // the first answers stand
  };
  const Case cases[] = {
      {"both ascending",
       {"a", "b", "d", "e"},
       {"b", "c", "e", "f"},
       {1, -1, 3, -1},
       {{"a", 0}, {"b", 1}, {"d", 2}, {"e", 3}}},
      {"asked out of order",
       {"a", "b", "d", "e"},
       {"d", "b", "e", "a", "a"},
       {2, 1, 3, 0, 0},
       {{"a", 0}, {"b", 1}, {"d", 2}, {"e", 3}}},
      {"observed out of order, padded and repeated",
       {"e", " b", "local", "  ", "a", "b ", "e"},
       {"a", "b", "e", "local", ""},
       {4, 5, 6, -1, -1},
       {{"a", 4}, {"b", 5}, {"e", 6}},
       false},
      {"ascending up to a later observation of an id asked for",
       {"a", "b", "c", "a"},
       {"a", "c"},
       {3, 2},
       {{"a", 3}, {"b", 1}, {"c", 2}},
       false},
      {"ascending as far as asked",
       {"a", "c", "b"},
       {"a"},
       {0},
       {{"a", 0}, {"b", 2}, {"c", 1}},
       false},
      {"out of order before the first asked id is reached",
       {"b", "a", "c"},
       {"c"},
       {2},
       {{"a", 1}, {"b", 0}, {"c", 2}}},
      {"asked out of order before the walk answered",
       {"a", "c", "b"},
       {"", "c", "a"},
       {-1, 1, 0},
       {{"a", 0}, {"b", 2}, {"c", 1}},
       false},
      {"padded ids that still ascend",
       {" a", "b ", " c "},
       {"a", "c"},
       {0, 2},
       {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"the skipped id in order",
       {"a", "local", "z"},
       {"a", "local", "z"},
       {0, -1, 2},
       {{"a", 0}, {"z", 2}}},
      {"none observed", {}, {"a"}, {-1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<runshared::PeerObservation> observations;
    for (const std::string& id : c.observed) {
      runshared::PeerObservation observation;
      observation.node_id = id;
      observations.push_back(observation);
    }
    ObservationLookup lookup(observations, "local");
    const auto ask = [&] {
      std::vector<int> got;
      for (const std::string& id : c.asked) {
        const std::optional<std::size_t> at = lookup.Find(id);
        got.push_back(at ? static_cast<int>(*at) : -1);
      }
      return got;
    };
    std::vector<int> got = ask();
    EXPECT_EQ(lookup.Confirmed(), c.confirmed);
    if (c.confirmed) {
      EXPECT_EQ(got, c.want);
    } else {
      got = ask();
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(lookup.Confirmed());
    }
    std::map<std::string, std::size_t> each;
    lookup.ForEach([&](std::size_t position, std::string_view id) {
      EXPECT_TRUE(each.emplace(std::string(id), position).second) << id;
    });
    EXPECT_EQ(each, c.want_each);
  }
}

}  // namespace
}  // namespace cv::component::connectivity
