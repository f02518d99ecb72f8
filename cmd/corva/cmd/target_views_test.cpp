#include "cmd/corva/cmd/target_views.h"

#include <gtest/gtest.h>

#include "cmd/corva/cmd/targets.h"
#include "cmd/corva/cmd/usage_error.h"
#include "logging/test_hooks.h"

namespace cv::corva {
namespace {

using runshared::ConnectivityRoute;
using runshared::ConnectivityTarget;
using runshared::ConnectivityTargetGroup;

ConnectivityRoute Route(std::vector<std::string> services, std::string protocol,
                        std::vector<std::string> sources, std::vector<std::string> destinations) {
  ConnectivityRoute route;
  route.allowed_ip = "10.0.0.0/24";
  route.traffic_selector = {std::move(services), std::move(protocol), std::move(sources),
                            std::move(destinations)};
  return route;
}

ConnectivityTarget Target(std::string id, std::string label, std::string type, std::string dst_id,
                          std::vector<ConnectivityRoute> routes = {},
                          std::vector<std::string> classes = {"selectable"}) {
  ConnectivityTarget t;
  t.id = std::move(id);
  t.label = std::move(label);
  t.dst.type = std::move(type);
  t.dst.id = std::move(dst_id);
  t.routes = std::move(routes);
  t.connectivity_classes = std::move(classes);
  t.effective_status = "active";
  return t;
}

TEST(TargetViewsTest, DisplayLabels) {
  const struct {
    ConnectivityTarget target;
    const char* label;
  } cases[] = {
      {Target("t1", "", "net", "lan1"), "net:lan1"},
      {Target("t1", "Office", "net", "lan1"), "net:Office"},
      {Target("t1", "", "", ""), "t1"},
      {Target("t1", "Office", "", "x"), "Office"},
      {Target("t1", "", "net", "lan1", {Route({"http"}, "tcp", {}, {"80"})}), "net:lan1 (http)"},
      {Target("t1", "", "net", "lan1", {Route({"https"}, "tcp", {}, {"443"})}), "net:lan1 (https)"},
      {Target("t1", "", "net", "lan1", {Route({"https"}, "tcp", {}, {"8443"})}),
       "net:lan1 (https 8443/tcp)"},
      {Target("t1", "", "net", "lan1", {Route({"ssh"}, "TCP", {}, {"22"})}),
       "net:lan1 (ssh 22/tcp)"},
      {Target("t1", "", "net", "lan1", {Route({}, "tcp", {"1024-2048"}, {"22"})}),
       "net:lan1 (src 1024-2048/tcp dst 22/tcp)"},
      {Target("t1", "", "net", "lan1", {Route({}, "udp", {}, {"53"}), Route({}, "icmp", {}, {})}),
       "net:lan1 (53/udp; icmp)"},
      {Target("t1", "", "net", "lan1", {Route({}, "udp", {}, {"53"}), Route({}, " ", {}, {})}),
       "net:lan1"},  // one unrestricted route: no service label
      {Target("t1", "", "net", "lan1", {Route({" b", "a", "b "}, "", {}, {})}), "net:lan1 (a, b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetDisplayLabel(c.target), c.label) << c.label;
}

TEST(TargetViewsTest, StatusWords) {
  const std::pair<const char*, Span> cases[] = {
      {"active", {"Active", Color::kGreen}},
      {"available", {"Available", Color::kGreen}},
      {"blocked", {"Blocked", Color::kYellow}},
      {"partial", {"Partial", Color::kYellow}},
      {"unavailable", {"Unavailable", Color::kYellow}},
      {"inactive", {"Inactive", Color::kWhite}},
      {"unverified", {"Unverified", Color::kRed}},
      {"unknown", {"Unknown", Color::kNone}},
      {"brandnew", {"brandnew", Color::kNone}},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(ColorizeEffectiveTargetStatus(raw), shown);
}

class TargetSelectionTest : public testing::Test {
 protected:
  TargetSelectionTest() {
    ConnectivityTargetGroup one;
    one.node.name = "edge-1";
    one.targets = {Target("A", "Printer", "net", "p"), Target("B", "Files", "net", "f"),
                   Target("P", "Core", "net", "c", {}, {"permanent"}),
                   Target("D1", "Twin", "net", "x"), Target("D2", "twin", "net", "y")};
    ConnectivityTargetGroup two;
    two.node.serial = "S2";
    two.targets = {Target("A", "Printer", "net", "p")};
    groups_ = {one, two};
  }
  TargetGroups groups_;
};

TEST_F(TargetSelectionTest, Mutations) {
  const struct {
    TargetMutation kind;
    std::vector<std::string> current;
    std::vector<std::string> args;
    std::vector<std::string> next;
  } cases[] = {
      {TargetMutation::kSelect, {"B"}, {"printer", "B"}, {"B", "A"}},
      {TargetMutation::kSelect, {"A"}, {" A "}, {"A"}},
      {TargetMutation::kDeselect, {"A", "B"}, {"files"}, {"A"}},
      {TargetMutation::kDeselect, {"A"}, {"B"}, {"A"}},
      {TargetMutation::kSet, {}, {"B", "A", "B"}, {"A", "B"}},
      {TargetMutation::kSet, {}, {"D1", "D2"}, {"D1", "D2"}},  // IDs of an ambiguous name
  };
  for (const auto& c : cases) {
    auto next = BuildTargetSelection(groups_, c.current, c.kind, c.args);
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_EQ(*next, c.next);
  }
}

TEST_F(TargetSelectionTest, BadArgumentsAreUsageErrors) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"nothing"}, "target \"nothing\" not found; use an exact target name or ID"},
      {{"TWIN"}, "target name \"TWIN\" is ambiguous; use a target ID"},
      {{"A", "core"}, "target \"net:Core\" is permanent and cannot be selected"},
  };
  for (const auto& [args, message] : cases) {
    for (TargetMutation kind : {TargetMutation::kSelect, TargetMutation::kDeselect}) {
      auto next = BuildTargetSelection(groups_, {}, kind, args);
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().Message(), message);
      EXPECT_TRUE(IsUsageError(next.error()));
    }
  }
}

TEST_F(TargetSelectionTest, CatalogAndCompletion) {
  const TargetCatalog catalog = NewTargetCatalog(groups_);
  ASSERT_EQ(catalog.entries.size(), 5u);
  EXPECT_EQ(catalog.entries[0].peer_nodes, (std::vector<std::string>{"edge-1", "S2"}));
  EXPECT_EQ(catalog.entries[0].aliases, (std::vector<std::string>{"Printer", "net:Printer"}));

  runshared::ConnectivitySnapshot snapshot;
  snapshot.target_groups = groups_;
  snapshot.selection.selected_target_ids = {"B"};
  EXPECT_EQ(CompleteTargetIDs(snapshot, {"A"}, "", TargetFilter::kUnselected).values,
            (std::vector<std::string>{"D1\tnet:Twin (edge-1)", "D2\tnet:twin (edge-1)"}));
  EXPECT_EQ(CompleteTargetIDs(snapshot, {}, "net:p", TargetFilter::kAll).values,
            (std::vector<std::string>{"net:Printer\tA"}));
  EXPECT_EQ(CompleteTargetIDs(snapshot, {}, "", TargetFilter::kSelected).values,
            (std::vector<std::string>{"B\tnet:Files (edge-1)", "net:Files\tB"}));
}

TEST_F(TargetSelectionTest, ListAndSelection) {
  logging::test::ForceColors(false);
  std::string text;
  ASSERT_FALSE(PrintTargetSelection(Writer::ToText(&text), groups_, {"B", "gone"}));
  EXPECT_EQ(text,
            "┌───────┬───────────┬──────┐\n"
            "│ Order │  Target   │  ID  │\n"
            "├───────┼───────────┼──────┤\n"
            "│ 1     │ net:Files │ B    │\n"
            "│ 2     │ gone      │ gone │\n"
            "└───────┴───────────┴──────┘\n");
  text.clear();
  ASSERT_FALSE(PrintTargetSelection(Writer::ToText(&text), groups_, {}));
  EXPECT_EQ(text, "No targets selected.\n");
  text.clear();
  ASSERT_FALSE(PrintTargetList(Writer::ToText(&text), {}, {}));
  EXPECT_EQ(text, "No targets.\n");
  text.clear();
  ASSERT_FALSE(PrintTargetList(Writer::ToText(&text), {groups_[0], groups_[1]}, {"A"}));
  EXPECT_NE(text.find("│    *     │ net:Printer │ Selectable │ Active │ edge-1     │"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("│          │             │            │ Active │ S2         │"),
            std::string::npos)
      << text;
  logging::test::ForceColors(std::nullopt);
}

}  // namespace
}  // namespace cv::corva
