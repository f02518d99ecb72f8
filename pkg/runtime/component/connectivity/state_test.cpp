#include "pkg/runtime/component/connectivity/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "logging/logger.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/state_store.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::component::connectivity {
namespace {

using Ids = std::vector<std::string>;
using Targets = std::vector<msg::ActiveTarget>;

std::string Compact(const State& state) { return base::Json(state).dump(); }

TEST(StateTest, JsonOfDefaultAndNormalisedState) {
  EXPECT_EQ(Compact(State{}),
            R"({"selectedTargetIds":null,"requestedConnectivity":{"dstTargets":null},)"
            R"("reportedConnectivity":{"srcTargets":null,"dstTargets":null}})");

  State state;
  state.selected_target_ids = Ids{" t1", "t2 "};
  state.preferred_source_peers = {{"t1", " peer "}, {"gone", "p"}};
  state.requested_connectivity.dst_targets = Targets{};
  state.reported_connectivity.dst_targets = Targets{{" s", "d ", " t "}};
  EXPECT_EQ(Compact(state.Normalize()),
            R"({"selectedTargetIds":["t1","t2"],"preferredSourcePeers":{"t1":"peer"},)"
            R"("requestedConnectivity":{"dstTargets":[]},)"
            R"("reportedConnectivity":{"srcTargets":[],)"
            R"("dstTargets":[{"srcNodeId":"s","dstNodeId":"d","targetId":"t"}]}})");
}

TEST(StateTest, StateStoreRoundTrip) {
  testsupport::TempDir temp("cv-connectivity-state");
  ASSERT_FALSE(temp.path().empty());
  const std::string dir = temp.path().string();
  filestore::StateStore<State> store(dir + "/connectivity.json", filestore::ReadFile,
                                     filestore::WriteFileAtomically, logging::NewLogger("Conn"));
  State state;
  state.selected_target_ids = Ids{"t1"};
  state.preferred_source_peers = {{"t1", "peer"}};
  state.requested_connectivity.dst_targets = Targets{};  // empty, not absent
  state.reported_connectivity = {Targets{{"s", "d", "t"}}, std::nullopt};
  ASSERT_FALSE(store.Save(state));
  EXPECT_EQ(store.Load(), state);
  std::filesystem::remove_all(dir);
}

TEST(StateTest, NormalisationEdgeCases) {
  struct ListCase {
    const char* name;
    msg::NullableList<std::string> (*normalize)(std::span<const std::string>);
    Ids input;
    msg::NullableList<std::string> want;
  };
  const ListCase lists[] = {
      {"selection keeps last occurrences",
       NormalizeSelectedTargetIDs,
       {"A", "B", " A"},
       Ids{"B", "A"}},
      {"selection of blanks", NormalizeSelectedTargetIDs, {" ", "\t"}, Ids{""}},
      {"no selection", NormalizeSelectedTargetIDs, {}, std::nullopt},
      {"sorted compact", SortCompactStrings, {"B", "A", "B"}, Ids{"A", "B"}},
      {"empty text survives once", SortCompactStrings, {"", "a", ""}, Ids{"", "a"}},
      {"no texts", SortCompactStrings, {}, std::nullopt},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.normalize(c.input), c.want);
  }

  // Active targets: absent stays absent, empty empty, nothing dropped or merged.
  EXPECT_EQ(NormalizeActiveTargets(std::nullopt), std::nullopt);
  EXPECT_EQ(NormalizeActiveTargets(Targets{}), Targets{});
  EXPECT_EQ(NormalizeActiveTargets(Targets{{" a", "b ", " t "}, {"a", "b", "t"}}),
            (Targets{{"a", "b", "t"}, {"a", "b", "t"}}));
  EXPECT_EQ(NormalizeReportedConnectivity({}), (msg::ConnectivityReported{Targets{}, Targets{}}));

  // Preferred source peers.
  const PreferredSourcePeers peers = {{"t1", " p1 "}, {"t2", "p2"}, {"t3", "  "}, {"", "p"}};
  EXPECT_EQ(NormalizePreferredSourcePeers(peers, Ids{"t1", "t3", ""}),
            (PreferredSourcePeers{{"t1", "p1"}}));
  EXPECT_EQ(NormalizePreferredSourcePeers(peers, Ids{"t9"}), PreferredSourcePeers{});
  EXPECT_EQ(ClonePreferredSourcePeers(peers), (PreferredSourcePeers{{"t1", "p1"}, {"t2", "p2"}}));
  EXPECT_EQ(ClonePreferredSourcePeers({{"", "p"}, {"t", " "}}), PreferredSourcePeers{});

  // A state whose peers all drop leaves the key out.
  State dropped;
  dropped.selected_target_ids = Ids{"t1"};
  dropped.preferred_source_peers = {{"t2", "p"}};
  EXPECT_EQ(Compact(dropped.Normalize()).find("preferredSourcePeers"), std::string::npos);

  // Absent and empty requests differ.
  State absent;
  State empty;
  empty.requested_connectivity.dst_targets = Targets{};
  EXPECT_NE(absent, empty);
  EXPECT_NE(absent.Normalize(), empty.Normalize());
}

}  // namespace
}  // namespace cv::component::connectivity
