// The node record's JSON and the node list operations.
#include "pkg/runtime/runshared/records/node.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/testsupport/shell.h"

namespace cv::runshared {
namespace {

const base::Time kT = base::Time::FromUnix(1714557600, 250000000);  // 2024-05-01T10:00:00.25Z

Node Named(const std::string& serial, const std::string& name, bool is_self = false) {
  Node n;
  n.serial = serial;
  n.name = name;
  n.is_self = is_self;
  n.node_status = "online";
  n.link_status = "down";
  n.effective_link_status = "down";
  return n;
}

Nodes Serials(int count) {
  Nodes nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(Named("s" + std::to_string(i), ""));
  return nodes;
}

Node FullNode() {
  Node n = Named("n1", "Alpha");
  n.fqdn = "alpha.corva";
  n.address = "100.64.0.2";
  n.is_favorite = true;
  n.link_status = "up";
  n.effective_link_status = "up";
  n.link_type = "direct";
  n.endpoint = "192.0.2.1:51820";
  n.link_toggle_date = kT;
  n.latency = 12.5;
  n.throughput = msg::Throughput{800, 1600};
  NodeConnectivityTarget t;
  t.id = "T1";
  t.name = "Office";
  t.is_selected = true;
  t.can_select = true;
  t.connectivity_classes = {"selectable"};
  t.effective_status = "active";
  t.status_reason = ConnectivityStatusReason{"c", "m"};
  t.destination = {"net", "net-1", "Office", "lan"};
  t.eligible_sources = {{"node", "me", "Me", ""}};
  t.routes = {{"R1",
               "10.0.0.0/24",
               {{"svc"}, "tcp", {}, {"80", "8000-8080"}},
               "",
               "selectable",
               "active",
               {"p1"},
               {}}};
  n.connectivity = NodeConnectivity{{true, true, 1, 1, 1, "active"}, {}, {t}};
  return n;
}

// FullNode() and its list form.
const std::string kFullJson =
    R"({"serial":"n1","name":"Alpha","fqdn":"alpha.corva","address":"100.64.0.2","isSelf":false,)"
    R"("isFavorite":true,"nodeStatus":"online","linkStatus":"up","effectiveLinkStatus":"up",)"
    R"("linkType":"direct","endpoint":"192.0.2.1:51820","linkToggleDate":"2024-05-01T10:00:00.25Z",)"
    R"("latency":12.5,"throughput":{"rxBps":800,"txBps":1600},"connectivity":{"summary":)"
    R"({"isSelected":true,"canSelect":true,"selectedCount":1,"targetCount":1,)"
    R"("selectableTargetCount":1,"effectiveStatus":"active"},"targets":[{"id":"T1",)"
    R"("name":"Office","isSelected":true,"canSelect":true,"canQueryDevices":false,)"
    R"("connectivityClasses":["selectable"],"effectiveStatus":"active","statusReason":)"
    R"({"code":"c","message":"m"},"destination":{"type":"net","id":"net-1","name":"Office",)"
    R"("networkType":"lan"},"eligibleSources":[{"type":"node","id":"me","name":"Me"}],)"
    R"("routes":[{"id":"R1","allowedIp":"10.0.0.0/24","trafficSelector":{"serviceIds":["svc"],)"
    R"("protocol":"tcp","destinationPorts":["80","8000-8080"]},"policyEffect":"",)"
    R"("connectivityClass":"selectable","effectiveStatus":"active","policyIds":["p1"]}]}]}})";
const std::string kListJson =
    R"({"serial":"n1","name":"Alpha","fqdn":"alpha.corva","address":"100.64.0.2","isSelf":false,)"
    R"("isFavorite":true,"nodeStatus":"online","linkStatus":"up","effectiveLinkStatus":"up",)"
    R"("linkType":"direct","endpoint":"192.0.2.1:51820","linkToggleDate":"2024-05-01T10:00:00.25Z",)"
    R"("latency":12.5,"throughput":{"rxBps":800,"txBps":1600},"connectivity":{"summary":)"
    R"({"isSelected":true,"canSelect":true,"selectedCount":1,"targetCount":1,)"
    R"("selectableTargetCount":1,"effectiveStatus":"active"},"targetRefs":[{"id":"T1",)"
    R"("name":"Office","isSelected":true,"canSelect":true,"canQueryDevices":false,)"
    R"("connectivityClasses":["selectable"],"effectiveStatus":"active","statusReason":)"
    R"({"code":"c","message":"m"}}]}})";
// What the entity tag leaves out of FullNode().
constexpr std::string_view kFullVolatile =
    R"("endpoint":"192.0.2.1:51820","linkToggleDate":"2024-05-01T10:00:00.25Z","latency":12.5,)"
    R"("throughput":{"rxBps":800,"txBps":1600},)";

TEST(NodeTest, GoldenJsonOfAFullNodeAndItsListForm) {
  EXPECT_EQ(base::Json(FullNode()).dump(), kFullJson);
  EXPECT_EQ(base::Json(FullNode().ListView()).dump(), kListJson);

  // Connectivity without targets keeps the summary and leaves the references out.
  Node bare = Named("n2", "");
  bare.connectivity = NodeConnectivity{{false, false, 0, 0, 0, "unknown"}, {}, {}};
  EXPECT_EQ(base::Json(bare.ListView()).dump(),
            R"({"serial":"n2","name":"","fqdn":"","address":"","isSelf":false,"isFavorite":false,)"
            R"("nodeStatus":"online","linkStatus":"down","effectiveLinkStatus":"down",)"
            R"("connectivity":{"summary":{"isSelected":false,"canSelect":false,"selectedCount":0,)"
            R"("targetCount":0,"selectableTargetCount":0,"effectiveStatus":"unknown"}}})");
}

// Inbound only, in transition, a whole-millisecond latency and no throughput.
Node TransitioningNode() {
  Node n = Named("n2", "Beta");
  n.inbound_only = true;
  n.link_transition = LinkTransition{"activating", kT, "nodeOnline"};
  n.link_type = "relay";
  n.endpoint = "192.0.2.9:1";
  n.latency = 3;
  return n;
}

const std::string kTransitioningTagJson =
    R"({"serial":"n2","name":"Beta","fqdn":"","address":"","isSelf":false,"isFavorite":false,)"
    R"("inboundOnly":true,"nodeStatus":"online","linkStatus":"down","linkTransition":)"
    R"({"operation":"activating","startedAt":"2024-05-01T10:00:00.25Z","reason":"nodeOnline"},)"
    R"("effectiveLinkStatus":"down","linkType":"relay"})";

TEST(NodeTest, GoldenJsonOfTheOtherRecordsAndRules) {
  NodeConnectivityTarget bare_target;
  bare_target.id = "T";
  struct Case {
    const char* name;
    base::Json json;
    std::string want;
  };
  const Case cases[] = {
      {"whole latency as an integer, optional parts present", TransitioningNode(),
       kTransitioningTagJson.substr(0, kTransitioningTagJson.size() - 1) +
           R"(,"endpoint":"192.0.2.9:1","latency":3})"},
      {"fractional latency below one",
       [] {
         Node n = Named("n3", "");
         n.latency = 0.25;
         return n;
       }(),
       R"({"serial":"n3","name":"","fqdn":"","address":"","isSelf":false,"isFavorite":false,)"
       R"("nodeStatus":"online","linkStatus":"down","effectiveLinkStatus":"down","latency":0.25})"},
      {"target with empty lists and no reason", bare_target,
       R"({"id":"T","name":"","isSelected":false,"canSelect":false,"canQueryDevices":false,)"
       R"("connectivityClasses":[],"effectiveStatus":"","destination":{"type":"","id":""},)"
       R"("eligibleSources":[],"routes":[]})"},
      {"route blocked", NodeConnectivityRoute{"R", "", {}, "", "", "", {}, {"X"}},
       R"({"id":"R","allowedIp":"","trafficSelector":{},"policyEffect":"","connectivityClass":"",)"
       R"("effectiveStatus":"","policyIds":[],"blockedBy":["X"]})"},
      {"selector with every key", ConnectivityTrafficSelector{{"a", "b"}, "udp", {"1-2"}, {"3"}},
       R"({"serviceIds":["a","b"],"protocol":"udp","sourcePorts":["1-2"],"destinationPorts":["3"]})"},
      {"node ref", NodeRef{"n1", "Alpha", "alpha.corva"},
       R"({"serial":"n1","name":"Alpha","fqdn":"alpha.corva"})"},
      {"node ref bare", NodeRef{"n1", "", ""}, R"({"serial":"n1"})"},
      {"page with a next offset", Page{0, 2, 5, 2, true},
       R"({"offset":0,"limit":2,"total":5,"nextOffset":2,"hasMore":true})"},
      {"page with next offset 0", Page{0, 0, 0, 0, false},
       R"({"offset":0,"limit":0,"total":0,"nextOffset":0,"hasMore":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
  }
}

TEST(NodeTest, AChangedCopyLeavesItsSourceUnchanged) {
  const Node source = FullNode();
  Node copy = source.Clone();
  copy.connectivity->targets[0].routes[0].policy_ids.push_back("p2");
  copy.connectivity->targets[0].status_reason->code = "other";
  copy.throughput->rx_bps = 1;
  EXPECT_EQ(source.connectivity->targets[0].routes[0].policy_ids, std::vector<std::string>{"p1"});
  EXPECT_EQ(source.connectivity->targets[0].status_reason->code, "c");
  EXPECT_EQ(source.throughput->rx_bps, 800u);
  Nodes list = {source};
  Nodes views = ListView(list);
  views[0].connectivity->target_refs[0].connectivity_classes.clear();
  EXPECT_EQ(list[0], source);
}

TEST(NodeTest, EqualNotificationContentIgnoresOnlyLatencyAndThroughput) {
  const Node a = FullNode();
  Node b = a;
  b.latency = 99;
  b.throughput.reset();
  EXPECT_TRUE(a.EqualNotificationContent(b));
  b.endpoint = "192.0.2.9:1";
  EXPECT_FALSE(a.EqualNotificationContent(b));
}

TEST(NodeTest, Paginate) {
  struct Case {
    const char* name;
    int count;
    std::int64_t offset, limit;
    std::vector<std::string> want;  // serials; empty means no list
    Page page;
  };
  const Case cases[] = {
      {"negative offset", 3, -5, 10, {"s0", "s1", "s2"}, {-5, 10, 3, std::nullopt, false}},
      {"offset past the total", 3, 10, 2, {}, {10, 2, 3, std::nullopt, false}},
      {"first page", 5, 0, 2, {"s0", "s1"}, {0, 2, 5, 2, true}},
      {"last page", 5, 4, 2, {"s4"}, {4, 2, 5, std::nullopt, false}},
      {"limit 0 takes the rest", 5, 3, 0, {"s3", "s4"}, {3, 0, 5, std::nullopt, false}},
      {"negative limit takes the rest",
       5,
       1,
       -1,
       {"s1", "s2", "s3", "s4"},
       {1, -1, 5, std::nullopt, false}},
      {"huge limit", 5, 2, INT64_MAX, {"s2", "s3", "s4"}, {2, INT64_MAX, 5, std::nullopt, false}},
      {"empty list", 0, 0, 10, {}, {0, 10, 0, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [window, page] = Paginate(Serials(c.count), c.offset, c.limit);
    EXPECT_EQ(page, c.page);
    if (c.want.empty()) {
      EXPECT_FALSE(window.has_value());
      continue;
    }
    ASSERT_TRUE(window.has_value());
    std::vector<std::string> got;
    for (const Node& n : *window) got.push_back(n.serial);
    EXPECT_EQ(got, c.want);
  }
  auto [none, page] = Paginate(Serials(3), 10, 2);
  base::Json j = base::Json::object();
  j["nodes"] = none ? base::Json(*none) : base::Json(nullptr);
  j["page"] = page;
  EXPECT_EQ(j.dump(), R"({"nodes":null,"page":{"offset":10,"limit":2,"total":3,"hasMore":false}})");
}

TEST(NodeTest, Sort) {
  struct Case {
    const char* name;
    Nodes input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"self first whatever its name",
       {Named("b", "Beta"), Named("z", "Zulu", true), Named("a", "Alpha")},
       {"z", "a", "b"}},
      {"upper case before lower case on equal lowered names",
       {Named("x1", "alpha"), Named("x2", "Alpha"), Named("x3", "ALPHA")},
       {"x3", "x2", "x1"}},
      {"lowered names decide before the exact ones",
       {Named("a", "b"), Named("b", "B"), Named("c", "a")},
       {"c", "b", "a"}},
      {"equal names by serial", {Named("s2", "Same"), Named("s1", "Same")}, {"s1", "s2"}},
      {"unicode lower-casing", {Named("u1", "Ébène"), Named("u2", "écume")}, {"u1", "u2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes = c.input;
    Sort(nodes);
    std::vector<std::string> got;
    for (const Node& n : nodes) got.push_back(n.serial);
    EXPECT_EQ(got, c.want);
  }
}

// W/"<sha1 of text>", the digest taken by sha1sum.
std::string WeakTagOf(const std::string& text) {
  const testsupport::ShellResult sha = testsupport::RunShell(
      "printf '%s' " + testsupport::ShellQuote(text) + " | sha1sum | cut -c1-40");
  EXPECT_EQ(sha.exit_code, 0);
  std::string hex = sha.output;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  return "W/\"" + hex + "\"";
}

std::string Without(std::string text, std::string_view part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

TEST(NodeTest, ETag) {
  EXPECT_EQ(ETag({}), WeakTagOf("[]"));

  const Nodes base_list = {FullNode(), Named("n2", "Beta")};
  const std::string tag = ETag(base_list);
  EXPECT_EQ(ListViewETag({&base_list[0], &base_list[1]}), ETag(ListView(base_list)));
  EXPECT_NE(ETag(ListView(base_list)), tag);
  EXPECT_EQ(tag.size(), 44u);
  Nodes volatile_changed = base_list;
  volatile_changed[0].endpoint = "198.51.100.1:1";
  volatile_changed[0].link_toggle_date.reset();
  volatile_changed[0].latency = 1;
  volatile_changed[1].throughput = msg::Throughput{1, 2};
  EXPECT_EQ(ETag(volatile_changed), tag);
  for (auto change : std::vector<void (*)(Nodes&)>{
           [](Nodes& l) { l[1].link_status = "up"; },
           [](Nodes& l) { l[1].name = "Gamma"; },
           [](Nodes& l) { l[0].connectivity->targets[0].effective_status = "inactive"; },
       }) {
    Nodes changed = base_list;
    change(changed);
    EXPECT_NE(ETag(changed), tag);
  }
}

TEST(NodeTest, ETagHashesTheJsonWithoutTheVolatileFields) {
  const Nodes list = {FullNode(), TransitioningNode()};
  EXPECT_EQ(ETag(list),
            WeakTagOf("[" + Without(kFullJson, kFullVolatile) + "," + kTransitioningTagJson + "]"));
  EXPECT_EQ(ListViewETag({&list[0], &list[1]}),
            WeakTagOf("[" + Without(kListJson, kFullVolatile) + "," + kTransitioningTagJson + "]"));
}

TEST(NodeTest, LogString) {
  Node a = Named("a1", "Alpha");
  a.link_status = "up";
  a.link_type = "direct";
  Node b = Named("b2", "");
  b.link_type = "relay";  // not shown while the link is down
  Node c = Named("c3", "Gamma");
  c.link_status = "broken";
  EXPECT_EQ(LogString({}), "count=0");
  EXPECT_EQ(LogString({a, b, c}), "count=3 nodes=[a1(Alpha):up:direct, b2:down, c3(Gamma):broken]");
  EXPECT_EQ(LogString({a, b, c, Named("d4", "D"), Named("e5", "E")}),
            "count=5 nodes=[a1(Alpha):up:direct, b2:down, c3(Gamma):broken] +2 more");
}

}  // namespace
}  // namespace cv::runshared
