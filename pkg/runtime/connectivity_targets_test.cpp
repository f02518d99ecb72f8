#include "pkg/runtime/connectivity_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/netip.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/core_components.h"

namespace cv::runtime {
namespace {

namespace cn = ::cv::connectivity;

cn::ResolvedPolicyRoute Route(std::string id, std::string src, std::string dst, std::string target,
                              std::string cls, std::string availability, bool active) {
  cn::ResolvedPolicyRoute r;
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.target_id = std::move(target);
  r.connectivity_class = std::move(cls);
  r.availability = std::move(availability);
  r.active = active;
  return r;
}

cn::Target Target(std::string id, std::string label) {
  cn::Target t;
  t.id = std::move(id);
  t.label = std::move(label);
  t.dst = {"net", "office"};
  t.availability = "available";
  t.activation = "inactive";
  return t;
}

runshared::NodeCatalogSnapshot Catalog() {
  return {1,
          {{"a", "bravo", "", false, "bravo.corva", false},
           {"b", "alpha", "", false, "alpha.corva", false},
           {"c", "", "", false, "", false},
           {"me", "me", "", true, "me.corva", false}}};
}

TEST(ConnectivityTargetsTest, GroupsTargetsByDestinationNode) {
  cn::ResolvedPolicySnapshot policy;
  policy.local_node_id = "me";
  policy.selected_target_ids = {"t2", "ghost"};
  policy.targets = {Target("t1", "web"), Target("t2", "db"), Target("t3", "orphan")};
  auto web_a = Route("r2", "me", "a", "t1", "permanent", "available", true);
  web_a.dst_prefixes = {base::MustParsePrefix("10.0.0.0/24")};
  web_a.traffic_selector.destination_ports = {{443, 0}, {80, 80}, {20, 25}};
  web_a.policies = {{"p2", 1, ""}, {"p1", 0, ""}, {"p2", 2, ""}};
  policy.routes = {
      web_a,
      Route("r1", "me", "b", "t1", "permanent", "unavailable", true),
      Route("r3", "me", "c", "t2", "selectable", "available", false),
      Route("x1", "other", "a", "t3", "permanent", "available", true),  // another source
      Route("x2", "me", "a", "", "permanent", "available", true),       // no target
      Route("x3", "me", "", "t3", "permanent", "available", true),      // no destination
      Route("x4", "me", "zz", "t3", "permanent", "available", true),    // not in the catalog
  };

  const runshared::ConnectivitySnapshot view = BuildConnectivitySnapshot(Catalog(), policy);
  // Unnamed node first, then by name.
  ASSERT_EQ(view.target_groups.size(), 3u);
  EXPECT_EQ(view.target_groups[0].node.serial, "c");
  EXPECT_EQ(view.target_groups[1].node.name, "alpha");
  EXPECT_EQ(view.target_groups[2].node.name, "bravo");
  EXPECT_EQ(view.selection.selected_target_ids, (std::vector<std::string>{"t2", "ghost"}));

  const auto& alpha = view.target_groups[1].targets;
  ASSERT_EQ(alpha.size(), 1u);
  EXPECT_EQ(alpha[0].id, "t1");
  EXPECT_EQ(alpha[0].availability, "unavailable");
  EXPECT_EQ(alpha[0].routes.at(0).activation, "inactive");  // active but unavailable

  const auto& bravo = view.target_groups[2];
  ASSERT_EQ(bravo.targets.size(), 1u);
  EXPECT_EQ(bravo.activation, "active");
  EXPECT_EQ(base::Json(bravo.targets[0].routes.at(0)),
            base::Json::parse(R"({"id":"r2","allowedIp":"10.0.0.0/24",
                "trafficSelector":{"destinationPorts":["443","80","20-25"]},
                "policyEffect":"allow","connectivityClass":"permanent",
                "availability":"available","activation":"active","policyIds":["p1","p2"]})"));

  const auto& c = view.target_groups[0].targets.at(0);
  EXPECT_TRUE(c.is_selected);
  EXPECT_EQ(c.connectivity_classes, (std::vector<std::string>{"selectable"}));
}

TEST(ConnectivityTargetsTest, NoRouteFromThisNode) {
  cn::ResolvedPolicySnapshot policy;
  policy.local_node_id = "me";
  policy.selected_target_ids = {"t1"};
  policy.targets = {Target("t1", "web")};
  policy.routes = {Route("r1", "other", "a", "t1", "permanent", "available", true)};
  EXPECT_EQ(base::Json(BuildConnectivitySnapshot(Catalog(), policy)),
            base::Json::parse(R"({"targetGroups":[],"selection":{"selectedTargetIds":["t1"]}})"));
  policy.selected_target_ids.clear();
  EXPECT_EQ(base::Json(BuildConnectivitySnapshot(Catalog(), policy)),
            base::Json::parse(R"({"targetGroups":[],"selection":{"selectedTargetIds":[]}})"));
}

TEST(CoreComponentsTest, RegisteredInTheirRowsOrder) {
  component::FactoryList list;
  ASSERT_FALSE(RegisterCoreComponents(list));
  ASSERT_EQ(list.Factories().size(), 4u);
  EXPECT_EQ(list.Factories()[0].name, "NodeCatalog");
  EXPECT_EQ(list.Factories()[1].name, "Security");
  EXPECT_EQ(list.Factories()[2].name, "Connectivity");
  EXPECT_EQ(list.Factories()[3].name, "NodeLifecycle");
  EXPECT_EQ(list.StartDependencies().at("Security"), (std::vector<std::string>{"NodeCatalog"}));
  EXPECT_EQ(list.StartDependencies().at("Connectivity"), (std::vector<std::string>{"Security"}));
  EXPECT_EQ(list.StartDependencies().at("NodeLifecycle"),
            (std::vector<std::string>{"Connectivity", "NodeCatalog"}));
}

}  // namespace
}  // namespace cv::runtime
