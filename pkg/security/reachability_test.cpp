#include "pkg/security/reachability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <class Record>
std::vector<std::string> Names(const std::vector<const Record*>& records) {
  std::vector<std::string> out;
  for (const Record* record : records) out.push_back(record->name);
  return out;
}

// Networks a, b, c (ids are names), each reachable via the networks given, and nodes attached
// to the networks given.
std::shared_ptr<Manifest> Build(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& networks,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& nodes) {
  base::Json request = {
      {"id", "m"}, {"networks", base::Json::array()}, {"nodes", base::Json::array()}};
  for (const auto& [id, via] : networks) {
    request["networks"].push_back(
        {{"id", id}, {"name", id}, {"origin", ""}, {"reachableViaIds", via}});
  }
  for (const auto& [id, attached] : nodes) {
    request["nodes"].push_back(
        {{"id", id}, {"name", id}, {"origin", ""}, {"address", ""}, {"networkIds", attached}});
  }
  return testing::ImportJSON(request.dump());
}

struct Forwarding {
  std::string node;
  std::string mode;
  std::vector<std::string> path;
  friend bool operator==(const Forwarding&, const Forwarding&) = default;
};

std::vector<Forwarding> Simplify(const std::vector<NetworkForwardingNode>& nodes) {
  std::vector<Forwarding> out;
  for (const NetworkForwardingNode& f : nodes) {
    out.push_back({f.node->name, std::string(f.mode), Names(f.path)});
  }
  return out;
}

TEST(NetworkReachabilityGraphTest, ChainOfReachableVia) {
  auto m = Build({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {{"n", {"c"}}, {"m", {"a", "c"}}});
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  const Network* a = m->networks_by_id().at("a");
  const Network* b = m->networks_by_id().at("b");
  const Network* c = m->networks_by_id().at("c");
  EXPECT_THAT(Names(graph->ReachableNodes(a)), ElementsAre("m", "n"));
  EXPECT_THAT(Names(graph->DirectNodes(a)), ElementsAre("m"));
  EXPECT_THAT(Names(graph->ReachableNetworks(m->nodes_by_id().at("n"))),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(Names(graph->DirectNetworks(m->nodes_by_id().at("m"))), ElementsAre("a", "c"));
  EXPECT_THAT(Names(graph->ReachableViaClosure(a)), ElementsAre("b", "c"));
  EXPECT_THAT(Names(graph->ReachableFromClosure(c)), ElementsAre("a", "b"));
  EXPECT_THAT(Names(graph->EffectiveReachableVia(a)), ElementsAre("b"));
  EXPECT_EQ(
      Simplify(graph->ForwardingNodes(a)),
      (std::vector<Forwarding>{{"m", "direct", {"a"}}, {"n", "reachableVia", {"a", "b", "c"}}}));
  EXPECT_EQ(Simplify(graph->ForwardingNodes(b)),
            (std::vector<Forwarding>{{"m", "reachableVia", {"b", "c"}},
                                     {"n", "reachableVia", {"b", "c"}}}));
  EXPECT_EQ(Simplify(graph->ForwardingNodes(c)),
            (std::vector<Forwarding>{{"m", "direct", {"c"}}, {"n", "direct", {"c"}}}));
  EXPECT_THAT(graph->ValidationErrors(), IsEmpty());
  EXPECT_THAT(graph->ForwardingNodes(nullptr), IsEmpty());
  EXPECT_THAT(graph->ReachableNetworks(nullptr), IsEmpty());
}

// Nodes whose names order them otherwise than their ids, one of them reached through two
// networks: listed once, by name or by id.
TEST(NetworkReachabilityGraphTest, ReachableNodesByNameAndByID) {
  base::Json request = {
      {"id", "m"}, {"networks", base::Json::array()}, {"nodes", base::Json::array()}};
  for (const auto& [id, via] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"x", {"y"}}, {"y", {}}}) {
    request["networks"].push_back(
        {{"id", id}, {"name", id}, {"origin", ""}, {"reachableViaIds", via}});
  }
  for (const auto& [id, name, attached] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"n1", "zed", {"x"}}, {"n2", "amy", {"y"}}, {"n3", "kim", {"x", "y"}}}) {
    request["nodes"].push_back(
        {{"id", id}, {"name", name}, {"origin", ""}, {"address", ""}, {"networkIds", attached}});
  }
  auto m = testing::ImportJSON(request.dump());
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  const Network* x = m->networks_by_id().at("x");
  const Network* y = m->networks_by_id().at("y");
  EXPECT_THAT(Names(graph->ReachableNodes(x)), ElementsAre("amy", "kim", "zed"));
  EXPECT_THAT(Names(graph->ReachableNodesByID(x)), ElementsAre("zed", "amy", "kim"));
  EXPECT_THAT(Names(graph->ReachableNodesByID(y)), ElementsAre("amy", "kim"));
  EXPECT_THAT(graph->ReachableNodesByID(nullptr), IsEmpty());
}

TEST(NetworkReachabilityGraphTest, ShortestPathPrefersTheLowerIDOnATie) {
  auto m = Build({{"a", {"c", "b"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}, {{"n", {"d"}}});
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  EXPECT_EQ(Simplify(graph->ForwardingNodes(m->networks_by_id().at("a"))),
            (std::vector<Forwarding>{{"n", "reachableVia", {"a", "b", "d"}}}));
}

TEST(NetworkReachabilityGraphTest, CacheHandsOutCopies) {
  auto m = Build({{"a", {"b"}}, {"b", {}}}, {{"n", {"b"}}});
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  const Network* a = m->networks_by_id().at("a");
  std::vector<NetworkForwardingNode> first = graph->ForwardingNodes(a);
  first[0].path.clear();
  EXPECT_EQ(Simplify(graph->ForwardingNodes(a)),
            (std::vector<Forwarding>{{"n", "reachableVia", {"a", "b"}}}));
  // New edges empty the cache.
  graph->SetEffectiveReachableViaEdges({{"a", {}}, {"b", {}}});
  EXPECT_THAT(graph->ForwardingNodes(a), IsEmpty());
}

TEST(NetworkReachabilityGraphTest, ReadersShareTheCache) {
  auto m = Build({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {{"n", {"c"}}});
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  std::vector<std::thread> readers;
  std::vector<std::size_t> sizes(4);
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        sizes[t] += graph->ForwardingNodes(m->networks()[static_cast<std::size_t>(i) % 3]).size();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (std::size_t size : sizes) EXPECT_EQ(size, 100u);
}

TEST(NetworkReachabilityGraphTest, Validation) {
  auto m = Build({{"a", {"b"}}, {"b", {"a"}}, {"c", {}}}, {});
  ASSERT_TRUE(m);
  auto graph = NewNetworkReachabilityGraph(m->nodes(), m->networks());
  EXPECT_THAT(graph->ValidationErrors(), ElementsAre("reachableVia cycle: a -> b -> a"));
  EXPECT_THAT(Names(graph->ReachableViaClosure(m->networks_by_id().at("a"))),
              ElementsAre("a", "b"));
  EXPECT_THAT(graph->ReachableViaClosure(m->networks_by_id().at("c")), IsEmpty());

  auto self = Build({{"a", {"a"}}}, {});
  ASSERT_TRUE(self);
  auto self_graph = NewNetworkReachabilityGraph(self->nodes(), self->networks());
  EXPECT_THAT(self_graph->ValidationErrors(),
              ElementsAre("network:a cannot be reachableVia itself",
                          "network:a effective reachableVia contains itself",
                          "reachableVia cycle: a -> a"));

  // Effective edges to ids outside the graph lead nowhere.
  graph->SetEffectiveReachableViaEdges({{"c", {"zz"}}});
  EXPECT_THAT(graph->EffectiveReachableVia(m->networks_by_id().at("c")), IsEmpty());
  EXPECT_THAT(graph->DirectNodes(m->networks_by_id().at("c")), IsEmpty());
}

}  // namespace
}  // namespace cv::security
