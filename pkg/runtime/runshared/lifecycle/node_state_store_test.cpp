// The JSON form of "nodes.json".
#include "pkg/runtime/runshared/lifecycle/node_state_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

// The writer over a recording file: writes come at once, then at most once per interval, the
// pending one at Close, none after it.
TEST(NodeStateWriterTest, WritesAtOnceThenOncePerIntervalAndThePendingOneAtClose) {
  std::mutex mu;
  std::condition_variable written;
  std::vector<std::string> files;
  int version = 0;
  bool dirty = false;
  auto take = [&]() -> std::optional<PersistedNodesState> {
    std::lock_guard lock(mu);
    if (!std::exchange(dirty, false)) return std::nullopt;
    PersistedNodesState state;
    state.by_serial[std::to_string(version)] = {};
    return state;
  };
  auto change = [&] {
    std::lock_guard lock(mu);
    ++version;
    dirty = true;
  };
  auto write_file = [&](const std::string&, std::string_view data) {
    std::lock_guard lock(mu);
    files.emplace_back(data);
    written.notify_all();
    return base::Error();
  };
  auto wait_for_files = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return written.wait_for(lock, std::chrono::seconds(30), [&] { return files.size() >= n; });
  };
  NodeStateStore store("nodes.json", nullptr, write_file, logging::NewLogger("Nodes"));
  NodeStateWriter writer(store, take, logging::NewLogger("Nodes"), std::chrono::hours(1));

  change();
  writer.Notify();
  ASSERT_TRUE(wait_for_files(1));
  // Within the interval: taken only at Close, which cuts the pause short.
  change();
  writer.Notify();
  change();
  writer.Notify();
  writer.Close();
  change();
  writer.Notify();
  writer.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(files,
            (std::vector<std::string>{R"({"1":{"linkToggleDate":"0001-01-01T00:00:00Z"}})",
                                      R"({"3":{"linkToggleDate":"0001-01-01T00:00:00Z"}})"}));
}

}  // namespace
}  // namespace cv::runshared
