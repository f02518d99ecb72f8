// The JSON form of "nodes.json".
#include "pkg/runtime/runshared/node_state_store.h"

#include <gtest/gtest.h>

namespace cv::runshared {
namespace {

TEST(NodeStateStoreTest, JsonForm) {
  PersistedNodesState state;
  EXPECT_EQ(base::Json(state).dump(), "{}");
  state.by_serial["b"] = {base::Time::FromUnix(1714557600, 500000000).InOffset(3600)};
  state.by_serial["a"] = {base::Time::FromUnix(1714557600, 0)};
  EXPECT_EQ(base::Json(state).dump(), R"({"a":{"linkToggleDate":"2024-05-01T10:00:00Z"},)"
                                      R"("b":{"linkToggleDate":"2024-05-01T10:00:00.5Z"}})");

  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::size_t entries;
  };
  const Case cases[] = {
      {"null", "null", true, 0},
      {"empty object", "{}", true, 0},
      {"entry without a date", R"({"a":{}})", true, 1},
      {"null entry: one without a date", R"({"a":null})", true, 1},
      {"two entries", R"({"a":{"linkToggleDate":"2024-05-01T10:00:00Z"},"b":{}})", true, 2},
      {"not an object", "[]", false, 0},
      {"entry not an object", R"({"a":1})", false, 0},
      {"malformed date", R"({"a":{"linkToggleDate":"yesterday"}})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Json> json = base::Parse(c.text);
    ASSERT_TRUE(json.ok());
    base::Result<PersistedNodesState> decoded = base::Decode<PersistedNodesState>(*json);
    EXPECT_EQ(decoded.ok(), c.ok);
    if (decoded.ok()) {
      EXPECT_EQ(decoded->by_serial.size(), c.entries);
    }
  }
  base::Result<PersistedNodesState> undated =
      base::Decode<PersistedNodesState>(*base::Parse(R"({"a":{}})"));
  EXPECT_TRUE(undated->by_serial["a"].link_toggle_date.IsZero());
}

}  // namespace
}  // namespace cv::runshared
