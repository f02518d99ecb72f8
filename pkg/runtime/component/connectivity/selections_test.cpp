#include "pkg/runtime/component/connectivity/selections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/component_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::connectivity::testing {
namespace {

using Ids = std::vector<TargetID>;

class SelectionsTest : public ConnectivityComponentFixture {
 protected:
  void SetUp() override {
    ConnectivityComponentFixture::SetUp();
    if (IsSkipped()) return;
    MakeWithSelections();
    office_ = IDOf("office");
    b_ = IDOf("b-name");
    d_ = IDOf("d-name");
  }

  // The commands run on threads of their own, as the local API's requests do.
  base::Error Select(const Ids& ids) {
    return std::async(std::launch::async, [&] { return service_->SetSelectedTargetIDs(ids); })
        .get();
  }
  base::Error SelectFor(const std::string& serial, const Ids& ids) {
    return std::async(std::launch::async,
                      [&] { return service_->SetSelectedTargetIDsForNode(serial, ids); })
        .get();
  }
  std::string FileText() const {
    std::ifstream in(StateFile(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // "target=peer" for every preferred source peer in the file.
  std::vector<std::string> PreferredPeers() const {
    std::vector<std::string> out;
    const base::Json state = base::Json::parse(FileText());
    if (!state.contains("preferredSourcePeers")) return out;
    for (const auto& [target, peer] : state["preferredSourcePeers"].items()) {
      out.push_back(Name(target) + "=" + peer.get<std::string>());
    }
    return out;
  }
  std::string Name(const std::string& id) const {
    if (id == office_) return "office";
    if (id == b_) return "b";
    if (id == d_) return "d";
    return id;
  }
  std::vector<std::string> Selected() const {
    std::vector<std::string> out;
    for (const TargetID& id : Snapshot().selected_target_ids) out.push_back(Name(id));
    return out;
  }

  TargetID office_, b_, d_;
};

TEST_F(SelectionsTest, WholeSelection) {
  ASSERT_FALSE(Select({b_, office_, b_}));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"office", "b"}));
  EXPECT_EQ(Snapshot().intent_generation, 2u);
  ASSERT_FALSE(Select({" " + office_, b_}));  // the same after trimming: no change
  EXPECT_EQ(Snapshot().intent_generation, 2u);
  ASSERT_FALSE(Select({b_, office_}));  // another order is a change
  EXPECT_EQ(Selected(), (std::vector<std::string>{"b", "office"}));
  EXPECT_EQ(Snapshot().intent_generation, 3u);
  ASSERT_FALSE(Select({}));
  EXPECT_TRUE(Selected().empty());
  EXPECT_EQ(Snapshot().intent_generation, 4u);
}

TEST_F(SelectionsTest, PerNodeSelectionAndPreferredPeers) {
  ASSERT_FALSE(SelectFor(" c ", {office_}));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"office"}));
  EXPECT_EQ(PreferredPeers(), (std::vector<std::string>{"office=c"}));
  // Through b: the office is selected already, so c stays its peer; b's own target is new.
  ASSERT_FALSE(SelectFor("b", {office_, b_}));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"office", "b"}));
  std::vector<std::string> peers = PreferredPeers();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"b=b", "office=c"}));
  // Deselected through c, chosen again through b: now b is its peer.
  ASSERT_FALSE(SelectFor("c", {}));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"b"}));
  ASSERT_FALSE(SelectFor("b", {b_, office_}));
  EXPECT_EQ(Selected(), (std::vector<std::string>{"b", "office"}));
  peers = PreferredPeers();
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"b=b", "office=b"}));
  // The whole selection drops the peers of the targets it leaves out.
  ASSERT_FALSE(Select({b_}));
  EXPECT_EQ(PreferredPeers(), (std::vector<std::string>{"b=b"}));
}

TEST_F(SelectionsTest, FailedCommandsChangeNothing) {
  ASSERT_FALSE(SelectFor("c", {office_}));
  const std::string file = FileText();
  const auto before = Snapshot();
  const std::string bad_id_error = "invalid connectivity target selection: " +
                                   ::cv::connectivity::ValidateID("bad id", "target").Message();
  struct Case {
    const char* name;
    std::function<base::Error()> command;
    const base::Error& kind;
    std::string message;
  };
  const Case cases[] = {
      {"whole: an invalid id",
       [&] {
         return Select({office_, "bad id"});
       },
       runshared::ErrInvalidConnectivityTargetSelection, bad_id_error},
      {"whole: a permanent target", [&] { return Select({d_}); },
       runshared::ErrInvalidConnectivityTargetSelection,
       "invalid connectivity target selection: target \"" + d_ + "\" is not selectable"},
      {"node: a blank serial", [&] { return SelectFor("  ", {office_}); },
       runshared::ErrInvalidConnectivityTargetSelection,
       "invalid connectivity target selection: node serial is required"},
      {"node: a node that offers nothing", [&] { return SelectFor(" zzz ", {}); },
       runshared::ErrConnectivityTargetGroupNotFound, "connectivity target group not found: zzz"},
      {"node: an invalid id", [&] { return SelectFor("b", {"bad id"}); },
       runshared::ErrInvalidConnectivityTargetSelection, bad_id_error},
      {"node: another node's target",
       [&] {
         return SelectFor("b", {b_, d_});
       },
       runshared::ErrInvalidConnectivityTargetSelection,
       "invalid connectivity target selection: target \"" + d_ +
           "\" does not belong to node \"b\""},
      {"node: a target of the node that is not selectable", [&] { return SelectFor("d", {d_}); },
       runshared::ErrInvalidConnectivityTargetSelection,
       "invalid connectivity target selection: target \"" + d_ + "\" is not selectable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.command();
    EXPECT_EQ(err.Message(), c.message);
    const base::Error wrapped = base::Errorf("api: {}", base::Errorf("runtime: {}", err));
    EXPECT_TRUE(base::Is(wrapped, c.kind));
    EXPECT_EQ(FileText(), file);
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_EQ(PreferredPeers(), (std::vector<std::string>{"office=c"}));
}

TEST(SelectionQueueTest, StoppedCallersGiveUp) {
  auto whole = base::MakeChan<SelectedTargetIDUpdate>(kSelectionCommandCapacity);
  auto node = base::MakeChan<SelectedTargetGroupUpdate>(kSelectionCommandCapacity);
  {
    // Taken, then the loop ends before answering.
    auto [stopped, raise] = base::WithCancel(base::Background());
    auto caller = std::async(std::launch::async,
                             [&] { return EnqueueSelectedTargetIDs(whole, stopped, {"t"}); });
    auto node_caller = std::async(std::launch::async, [&] {
      return EnqueueSelectedTargetIDsForNode(node, stopped, " n ", {"t"});
    });
    while (whole->Size() == 0 || node->Size() == 0) std::this_thread::yield();
    EXPECT_EQ(node->TryRecv()->serial, "n");
    raise();
    EXPECT_EQ(caller.get().Message(),
              "connectivity component stopped before applying selected target update");
    EXPECT_TRUE(base::Is(node_caller.get(), runshared::ErrConnectivityCommandUnavailable));
  }
  {
    // A full queue and a loop that ends.
    while (whole->Size() < kSelectionCommandCapacity) whole->TrySend({});
    auto [stopped, raise] = base::WithCancel(base::Background());
    raise();
    EXPECT_EQ(EnqueueSelectedTargetIDs(whole, stopped, {}).Message(),
              "connectivity component is stopped");
    EXPECT_TRUE(base::Is(EnqueueSelectedTargetIDsForNode(node, stopped, "n", {}),
                         runshared::ErrConnectivityCommandUnavailable));
  }
}

}  // namespace
}  // namespace cv::component::connectivity::testing
