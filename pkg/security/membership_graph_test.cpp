#include "pkg/security/membership_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/security/group.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_testing.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using ::testing::ElementsAre;
using testing::ImportJSON;
using ::testing::IsEmpty;
using testing::SortedNames;

base::Result<std::shared_ptr<DynamicMembershipGraph>> GraphOf(const std::string& json) {
  std::shared_ptr<Manifest> manifest = ImportJSON(json);
  if (!manifest) return base::Error::New("no manifest");
  return NewDynamicMembershipGraph(*manifest);
}

std::string ErrorOf(const std::string& json) {
  base::Result<std::shared_ptr<DynamicMembershipGraph>> graph = GraphOf(json);
  return graph.ok() ? "<built>" : graph.error().Message();
}

TEST(DynamicMembershipGraphTest, ConstructionFaults) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* want;
  } cases[] = {
      {"group nested in itself through its parents",
       R"({"id": "m", "groups": [{"id": "a", "name": "A", "origin": "", "inGroupIds": ["b"]},
                                 {"id": "b", "name": "B", "origin": "", "inGroupIds": ["a"]}]})",
       "invalid dynamic membership graph: Dynamic membership dependency cycle: group:a -> "
       "group:b -> group:a"},
      {"group that lists itself as parent",
       R"({"id": "m", "groups": [{"id": "a", "name": "A", "origin": "", "inGroupIds": ["a"]}]})",
       "invalid dynamic membership graph: Dynamic membership dependency cycle: group:a -> "
       "group:a"},
      {"service network without services",
       R"({"id": "m", "networks": [{"id": "s", "name": "Svc", "origin": "", "type": "service"}]})",
       "invalid dynamic membership graph: network:Svc type service requires at least one "
       "service"},
      {"services on another type",
       R"({"id": "m", "networks": [{"id": "s", "name": "Lan", "origin": "",
           "services": [{"protocol": "tcp", "port": 22}]}]})",
       "invalid dynamic membership graph: network:Lan only service networks can have services"},
      {"syntax fault and missing reference, no evaluation",
       R"({"id": "m", "groups": [{"id": "g1", "name": "Admins", "origin": "",
                                  "include": [{"role": "owner"}],
                                  "exclude": [{"email": "nobody@example.com"}]}],
           "tags": [{"id": "t1", "name": "web", "origin": "", "include": [{"name": "db"}]}],
           "networks": [{"id": "s", "name": "Svc", "origin": "", "type": "service"}]})",
       "invalid dynamic membership graph: group:Admins.include[0].role must be one of admin, "
       "regular; group:g1.exclude[0] references missing user:nobody@example.com; "
       "tag:t1.include[0] references missing node:db"},
      {"selector creates a self edge",
       R"({"id": "m", "networks": [{"id": "a", "name": "A", "origin": "",
                                    "reachableViaInclude": [{"name": "A"}]}]})",
       "invalid dynamic membership graph: network:a effective reachableVia contains itself; "
       "reachableVia cycle: a -> a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.manifest), c.want);
  }
}

TEST(DynamicMembershipGraphTest, NestedGroupsClimbOneLevelPerEvaluation) {
  auto graph = GraphOf(R"({"id": "m",
      "users": [{"email": "u1@x", "origin": "", "inGroupIds": ["c"]},
                {"email": "u2@x", "origin": "", "inGroupIds": ["c"]}],
      "groups": [{"id": "a", "name": "A", "origin": ""},
                 {"id": "b", "name": "B", "origin": "", "inGroupIds": ["a"]},
                 {"id": "c", "name": "C", "origin": "", "inGroupIds": ["b"]}]})");
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_EQ((*graph)->FixedPointEvaluations(), 4u);
}

TEST(DynamicMembershipGraphTest, EvaluatedMembers) {
  std::shared_ptr<Manifest> m = ImportJSON(R"({"id": "m",
      "users": [{"email": "u1@x", "origin": "", "inGroupIds": ["c"]},
                {"email": "u2@x", "origin": "", "inGroupIds": ["c"]},
                {"email": "u3@y", "origin": ""}],
      "groups": [{"id": "a", "name": "A", "origin": "", "exclude": [{"email": "u2@x"}]},
                 {"id": "b", "name": "B", "origin": "", "inGroupIds": ["a"]},
                 {"id": "c", "name": "C", "origin": "", "inGroupIds": ["b"]},
                 {"id": "d", "name": "D", "origin": "",
                  "include": [{"inGroups": "A"}, {"email": {"domain": "y"}}]},
                 {"id": "e", "name": "E", "origin": ""}]})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->HasDynamicMembershipSelectors());
  ASSERT_TRUE(m->BuildDynamicMembershipGraph().ok());
  const DynamicMembershipGraph& graph = *m->dynamic_membership_graph();
  const auto members = [&](const char* id) {
    return SortedNames(graph.ResolveGroup(m->groups_by_id().at(id)));
  };
  EXPECT_THAT(members("a"), ElementsAre("u1@x"));  // the exclusion removes a nested member
  EXPECT_THAT(members("c"), ElementsAre("u1@x", "u2@x"));
  EXPECT_THAT(members("d"), ElementsAre("u1@x", "u3@y"));
  EXPECT_THAT(members("e"), IsEmpty());
  EXPECT_THAT(graph.ResolveGroup(nullptr), IsEmpty());

  // Entities other than aggregates stand for themselves; a group of another manifest has no
  // members here.
  const EntityRef user = m->users_by_email().at("u3@y")->Ref();
  EXPECT_THAT(SortedNames(graph.ResolveAggregate(user)), ElementsAre("u3@y"));
  Group stranger;
  stranger.id = "zz";
  EXPECT_THAT(graph.ResolveAggregate(stranger.Ref()), IsEmpty());
  EXPECT_THAT(graph.ResolveAggregate(nullptr), IsEmpty());
}

TEST(DynamicMembershipGraphTest, OscillationDoesNotConverge) {
  // g1 holds the users outside g2, g2 the users of g1: each evaluation flips them.
  EXPECT_EQ(ErrorOf(R"({"id": "m", "users": [{"email": "u@x", "origin": ""}],
      "groups": [{"id": "g1", "name": "G1", "origin": "", "include": [{"$not": {"inGroups": "g2"}}]},
                 {"id": "g2", "name": "G2", "origin": "", "include": [{"inGroups": "g1"}]}]})"),
            "invalid dynamic membership graph: Dynamic membership fixed-point evaluation did not "
            "converge");
}

TEST(DynamicMembershipGraphTest, EmptyManifestAgreesAtOnce) {
  auto graph = GraphOf(R"({"id": "m"})");
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ((*graph)->FixedPointEvaluations(), 1u);
}

TEST(DynamicMembershipGraphTest, ReachableViaSelectorsAndNetworkResolution) {
  std::shared_ptr<Manifest> m = ImportJSON(R"({"id": "m",
      "nodes": [{"id": "n1", "name": "gw", "origin": "", "address": "", "networkIds": ["c"]}],
      "networks": [{"id": "a", "name": "a", "origin": "", "reachableViaIds": ["b", "c"],
                    "reachableViaExclude": [{"name": "c"}]},
                   {"id": "b", "name": "b", "origin": "",
                    "reachableViaInclude": [{"directNode": "gw"}]},
                   {"id": "c", "name": "c", "origin": ""}]})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->BuildDynamicMembershipGraph().ok());
  const DynamicMembershipGraph& graph = *m->dynamic_membership_graph();
  EXPECT_THAT(SortedNames(graph.ResolveNetworkNodes(m->networks_by_id().at("a"))),
              ElementsAre("gw"));
  EXPECT_THAT(SortedNames(graph.ResolveNodeNetworks(m->nodes_by_id().at("n1"))),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(SortedNames(graph.ResolveNetworksReachableThrough(m->networks_by_id().at("c"))),
              ElementsAre("a", "b"));
  // The exclusion removed the explicit edge a -> c, so gw forwards along b.
  const std::vector<NetworkForwardingNode> forwarding =
      graph.ResolveNetworkForwardingNodes(m->networks_by_id().at("a"));
  ASSERT_EQ(forwarding.size(), 1u);
  EXPECT_EQ(forwarding[0].mode, "reachableVia");
  ASSERT_EQ(forwarding[0].path.size(), 3u);
  EXPECT_EQ(forwarding[0].path[1]->name, "b");
}

TEST(DynamicMembershipGraphTest, HasDynamicMembershipSelectors) {
  auto none = ImportJSON(R"({"id": "m", "groups": [{"id": "g", "name": "G", "origin": ""}]})");
  auto exclude = ImportJSON(R"({"id": "m", "networks": [{"id": "a", "name": "a", "origin": "",
      "reachableViaExclude": [{"name": "a"}]}]})");
  ASSERT_TRUE(none && exclude);
  EXPECT_FALSE(none->HasDynamicMembershipSelectors());
  EXPECT_TRUE(exclude->HasDynamicMembershipSelectors());
}

TEST(DynamicMembershipGraphTest, FailedBuildLeavesNoGraph) {
  const std::shared_ptr<Manifest> imported = ImportJSON(R"({"id": "m",
      "groups": [{"id": "g", "name": "G", "origin": "", "include": [{"x": 1}]}]})");
  ASSERT_TRUE(imported);
  const std::shared_ptr<Manifest> m = testing::Edited(*imported, [](Manifest::Fields& edit) {
    edit.dynamic_membership_graph = *NewDynamicMembershipGraph(*ImportJSON(R"({"id": "other"})"));
  });
  ASSERT_NE(m->dynamic_membership_graph(), nullptr);
  const base::Error err = m->BuildDynamicMembershipGraph();
  EXPECT_EQ(err.Message(),
            "invalid dynamic membership graph: group:G.include[0].x is not a supported selector "
            "field for user selectors");
  EXPECT_EQ(m->dynamic_membership_graph(), nullptr);
}

}  // namespace
}  // namespace cv::security
