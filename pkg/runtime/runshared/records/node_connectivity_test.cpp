// The connectivity targets of a node: status, reasons, selection, queries, route rows, summary.
#include "pkg/runtime/runshared/records/node_connectivity.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cv::runshared {
namespace {

namespace cn = connectivity;

cn::ResolvedPolicyRoute Route(const std::string& id, const std::string& cls,
                              const std::string& availability, bool active) {
  cn::ResolvedPolicyRoute r;
  r.id = id;
  r.connectivity_class = cls;
  r.availability = availability;
  r.active = active;
  r.target_id = "T";
  r.src_node_id = "me";
  r.dst_node_id = "gw";
  r.dst = {"net", "net-1"};
  r.next_hop_peer_id = "gw";
  r.policy_validity = "valid";
  r.operational_state = "ready";
  return r;
}

cn::Target NetTarget() {
  cn::Target t;
  t.id = "T";
  t.label = "Office";
  t.dst = {"net", "net-1"};
  t.availability = "available";
  t.activation = "active";
  return t;
}

Node Forwarder(const std::string& effective) {
  Node n;
  n.serial = "gw";
  n.name = " Gateway ";
  n.effective_link_status = effective;
  return n;
}

ResolvedRoutes Pointers(const std::vector<cn::ResolvedPolicyRoute>& routes) {
  ResolvedRoutes out;
  for (const auto& r : routes) out.push_back(&r);
  return out;
}

ResolvedRoutesByID ByID(const std::vector<cn::ResolvedPolicyRoute>& routes) {
  ResolvedRoutesByID out;
  for (const auto& r : routes) out.emplace(r.id, &r);
  return out;
}

const cn::ConnectivityStatusReason kRouteReason{"route_reason", "Route says so."};
const cn::ConnectivityStatusReason kTargetReason{"target_reason", "Target says so."};

TEST(NodeConnectivityTest, TargetStatusWithReasons) {
  struct Case {
    const char* name;
    std::vector<cn::ResolvedPolicyRoute> routes;
    std::vector<cn::ResolvedPolicyRoute> others;  // winners, by id only
    bool selected;
    std::string forwarder;  // effective link status of the forwarding node
    std::string want_status;
    std::optional<ConnectivityStatusReason> want_reason;
    bool want_can_select;
  };
  auto with_reason = [](cn::ResolvedPolicyRoute r) {
    r.status_reason = kRouteReason;
    return r;
  };
  auto suppressed = [](cn::ResolvedPolicyRoute r, const char* cause, const char* winner) {
    r.suppression_cause = cause;
    r.suppressed_by_route_ids = {winner};
    return r;
  };
  cn::ResolvedPolicyRoute winner = Route("W", "permanent", "available", true);
  winner.next_hop_peer_id = "other";
  const Case cases[] = {
      {"selected and all active: active with the first route reason",
       {Route("R1", "selectable", "available", true),
        with_reason(Route("R2", "selectable", "available", true))},
       {},
       true,
       "up",
       "active",
       ConnectivityStatusReason{"route_reason", "Route says so."},
       true},
      {"unselected selectable routes: inactive without reason, selectable",
       {Route("R1", "selectable", "available", false)},
       {},
       false,
       "down",
       "inactive",
       std::nullopt,
       true},
      {"unselected with a permanent route ignores a blocked selectable one",
       {Route("R1", "permanent", "available", true), Route("R2", "selectable", "blocked", false)},
       {},
       false,
       "up",
       "active",
       ConnectivityStatusReason{"target_reason", "Target says so."},
       false},
      {"one blocked route: blocked with its reason",
       {Route("R1", "permanent", "available", true),
        with_reason(Route("R2", "permanent", "blocked", false))},
       {},
       false,
       "up",
       "blocked",
       ConnectivityStatusReason{"route_reason", "Route says so."},
       false},
      {"an unknown availability: unknown with the target's reason",
       {Route("R1", "permanent", "", false)},
       {},
       true,
       "up",
       "unknown",
       ConnectivityStatusReason{"target_reason", "Target says so."},
       false},
      {"selected, available, none active, forwarder offline",
       {Route("R1", "selectable", "available", false)},
       {},
       true,
       "offline",
       "unavailable",
       ConnectivityStatusReason{"forwarding_node_offline", "Node \"Gateway\" is offline."},
       true},
      {"suppressed through a preferred peer: available, naming the winner's next hop",
       {suppressed(Route("R1", "permanent", "available", false), "fallbackElection", "W"),
        suppressed(Route("R2", "permanent", "available", false), "preferredPeer", "W")},
       {winner},
       false,
       "up",
       "available",
       ConnectivityStatusReason{"preferred_peer_selected",
                                "This target's active path is through node \"other\"."},
       false},
      {"suppressed by fallback election",
       {suppressed(Route("R1", "permanent", "available", false), "fallbackElection", "W")},
       {winner},
       false,
       "up",
       "available",
       ConnectivityStatusReason{"fallback_peer_selected",
                                "This target's active path is through node \"other\", which was "
                                "selected automatically."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cn::Target target = NetTarget();
    target.status_reason = kTargetReason;
    std::vector<cn::ResolvedPolicyRoute> all = c.routes;
    all.insert(all.end(), c.others.begin(), c.others.end());
    const TargetIDSet selected = c.selected ? TargetIDSet{"T"} : TargetIDSet{};
    const NodeConnectivityTarget got = ExportNodeConnectivityTarget(
        target, Forwarder(c.forwarder), Pointers(c.routes), selected, ByID(all), NodesBySerial{});
    EXPECT_EQ(got.effective_status, c.want_status);
    EXPECT_EQ(got.status_reason, c.want_reason);
    EXPECT_EQ(got.can_select, c.want_can_select);
    EXPECT_EQ(got.is_selected, c.selected);
  }
}

TEST(NodeConnectivityTest, TargetsWithoutRoutesAndStatusReasonTexts) {
  cn::Target target = NetTarget();
  EXPECT_EQ(DeriveConnectivityTargetStatus({}, false, target).first, "inactive");
  target.activation = "inactive";
  EXPECT_EQ(DeriveConnectivityTargetStatus({}, true, target).first, "unavailable");
  EXPECT_TRUE(CanSelectConnectivityTarget({}, target));
  target.availability = "blocked";
  EXPECT_FALSE(CanSelectConnectivityTarget({}, target));

  struct Case {
    const char* status;
    std::optional<std::string> code;
  };
  const Case cases[] = {{"blocked", "target_blocked"},
                        {"partial", "target_partially_active"},
                        {"unknown", "target_status_unknown"},
                        {"available", "alternate_path_available"},
                        {"unverified", "target_unverified"},
                        {"unavailable", "target_unavailable"},
                        {"active", std::nullopt},
                        {"inactive", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto reason = NewConnectivityTargetStatusReason(c.status, std::nullopt);
    EXPECT_EQ(reason ? std::optional(reason->code) : std::nullopt, c.code);
  }
  // A reason with only a code is replaced; a complete one is kept.
  EXPECT_EQ(
      NewConnectivityTargetStatusReason("blocked", cn::ConnectivityStatusReason{"x", ""})->message,
      "Connectivity policy currently blocks this target.");
  EXPECT_EQ(NewConnectivityTargetStatusReason("active", kRouteReason)->code, "route_reason");
  // Without a winner's name the texts name no node.
  cn::ResolvedPolicyRoute r = Route("R1", "permanent", "available", false);
  r.suppression_cause = "preferredPeer";
  r.suppressed_by_route_ids = {"W"};
  cn::ResolvedPolicyRoute w = Route("W", "permanent", "available", true);
  EXPECT_EQ(ExplainConnectivityTargetSuppression({&r}, ByID({w}), nullptr).message,
            "This target's active path is through another node.");
  EXPECT_EQ(ExplainConnectivityTargetSuppression({&r}, {}, nullptr).code,
            "alternate_path_available");
}

TEST(NodeConnectivityTest, DeviceQueries) {
  cn::ResolvedPolicyRoute operational = Route("R1", "permanent", "available", true);
  operational.intent.permanent_route = true;
  cn::Target target = NetTarget();
  EXPECT_TRUE(CanQueryConnectivityTargetDevices({&operational}, false, {}, target));
  cn::Target user = target;
  user.dst = {"user", "u1"};
  EXPECT_FALSE(CanQueryConnectivityTargetDevices({&operational}, false, {}, user));

  // A network target whose counted route is suppressed in favour of winners.
  cn::ResolvedPolicyRoute r = Route("R1", "permanent", "available", false);
  r.intent.permanent_route = true;
  r.operational_state = "waitingForPeer";
  r.suppression_cause = "preferredPeer";
  r.suppressed_by_route_ids = {"W1", "W2"};
  auto winner = [](const char* id, const char* node) {
    cn::ResolvedPolicyRoute w = Route(id, "permanent", "available", true);
    w.intent.permanent_route = true;
    w.dst_node_id = node;
    return w;
  };
  const std::vector<cn::ResolvedPolicyRoute> one_node = {r, winner("W1", "n2"), winner("W2", "n2")};
  const std::vector<cn::ResolvedPolicyRoute> two_nodes = {r, winner("W1", "n2"),
                                                          winner("W2", "n3")};
  EXPECT_TRUE(CanQueryConnectivityTargetDevices({&r}, false, ByID(one_node), target));
  EXPECT_FALSE(CanQueryConnectivityTargetDevices({&r}, false, ByID(two_nodes), target));
  cn::Target node_target = target;
  node_target.dst = {"node", "net-1"};
  EXPECT_FALSE(CanQueryConnectivityTargetDevices({&r}, false, ByID(one_node), node_target));
}

TEST(NodeConnectivityTest, RouteRows) {
  cn::ResolvedPolicyRoute r = Route("R1", "selectable", "available", false);
  r.traffic_selector.destination_ports = {{80, 0}, {80, 80}, {8000, 8080}};
  r.traffic_selector.source_ports = {{1024, 65535}};
  r.policies = {{"b", 0, ""}, {"a", 1, ""}, {"b", 2, ""}};
  r.blocked_by = {"X"};
  const NodeConnectivityRoute row = ExportNodeConnectivityRoute(r);
  EXPECT_EQ(row.traffic_selector.destination_ports,
            (std::vector<std::string>{"80", "80", "8000-8080"}));
  EXPECT_EQ(row.traffic_selector.source_ports, std::vector<std::string>{"1024-65535"});
  EXPECT_EQ(row.policy_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row.effective_status, "available");
  EXPECT_EQ(base::Json(row).dump(),
            R"({"id":"R1","allowedIp":"","trafficSelector":{"sourcePorts":["1024-65535"],)"
            R"("destinationPorts":["80","80","8000-8080"]},"policyEffect":"",)"
            R"("connectivityClass":"selectable","effectiveStatus":"available",)"
            R"("policyIds":["a","b"],"blockedBy":["X"]})");
}

NodeConnectivityTarget Summarised(const char* id, bool selected, bool can_select,
                                  std::vector<std::string> classes, const char* status) {
  NodeConnectivityTarget t;
  t.id = id;
  t.name = id;
  t.is_selected = selected;
  t.can_select = can_select;
  t.connectivity_classes = std::move(classes);
  t.effective_status = status;
  return t;
}

TEST(NodeConnectivityTest, Summaries) {
  struct Case {
    const char* name;
    NodeConnectivityTargets targets;
    ConnectivitySummary want;
  };
  const Case cases[] = {
      {"no targets", {}, {false, false, 0, 0, 0, "unknown"}},
      {"unselected selectable targets",
       {Summarised("a", false, true, {"selectable"}, "inactive"),
        Summarised("b", false, false, {"selectable"}, "blocked")},
       {false, true, 0, 2, 2, "inactive"}},
      {"one of two selectable targets selected and active",
       {Summarised("a", true, true, {"selectable"}, "active"),
        Summarised("b", false, true, {"selectable"}, "inactive")},
       {true, true, 1, 2, 2, "partial"}},
      {"permanent targets that differ",
       {Summarised("a", false, false, {"permanent"}, "active"),
        Summarised("b", false, false, {"permanent"}, "blocked")},
       {false, false, 0, 2, 0, "partial"}},
      {"permanent and active",
       {Summarised("a", false, false, {"permanent"}, "active")},
       {false, false, 0, 1, 0, "active"}},
      {"none counted, none selectable, same status",
       {Summarised("a", false, false, {}, "blocked"), Summarised("b", false, false, {}, "blocked")},
       {false, false, 0, 2, 0, "blocked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(c.targets), c.want);
  }
  const NodeConnectivityTargets sorted = NewNodeConnectivityTargets(
      {Summarised("t2", false, false, {}, ""), Summarised("T1", false, false, {}, "")});
  EXPECT_EQ(sorted[0].id, "T1");
}

TEST(NodeConnectivityTest, ViewRecordsAndSelectionBodies) {
  ConnectivityTarget target{"T",
                            "Office",
                            true,
                            true,
                            false,
                            {"selectable"},
                            {"net", "net-1", "Office", "lan"},
                            {},
                            {},
                            "available",
                            "active",
                            "active",
                            std::nullopt};
  target.routes = {{"R1", "10.0.0.0/24", {}, "", "selectable", "available", "active", {"p1"}, {}}};
  const ConnectivitySnapshot view{{{{"gw", "Gateway", ""}, {target}, "available", "active"}},
                                  {{"T"}}};
  EXPECT_EQ(base::Json(view).dump(),
            R"({"targetGroups":[{"node":{"serial":"gw","name":"Gateway"},"targets":[{"id":"T",)"
            R"("label":"Office","isSelected":true,"canSelect":true,"canQueryDevices":false,)"
            R"("connectivityClasses":["selectable"],"dst":{"type":"net","id":"net-1",)"
            R"("name":"Office","networkType":"lan"},"routes":[{"id":"R1",)"
            R"("allowedIp":"10.0.0.0/24","trafficSelector":{},"policyEffect":"",)"
            R"("connectivityClass":"selectable","availability":"available","activation":"active",)"
            R"("policyIds":["p1"]}],"availability":"available","activation":"active",)"
            R"("effectiveStatus":"active"}],"availability":"available","activation":"active"}],)"
            R"("selection":{"selectedTargetIds":["T"]}})");

  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{R"({"selection":{"selectedTargetIds":["a","b"]}})", true, {"a", "b"}},
                        {R"({"selection":null})", true, {}},
                        {R"({})", true, {}},
                        {R"({"selection":{"selectedTargetIds":[1]}})", false, {}},
                        {R"([])", false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto update = base::Decode<ConnectivityTargetUpdate>(*base::Parse(c.text));
    ASSERT_EQ(update.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(update->selection.selected_target_ids, c.ids);
    }
  }
  auto node_update =
      base::Decode<NodeConnectivityTargetUpdate>(*base::Parse(R"({"selectedTargetIds":null})"));
  ASSERT_TRUE(node_update.ok());
  EXPECT_TRUE(node_update->selected_target_ids.empty());
}

TEST(NodeConnectivityTest, GoldenJsonOfTheOtherViewRecords) {
  ConnectivityTarget target;
  target.id = "T";
  target.eligible_sources = {{"node", "me", "", ""}};
  target.status_reason = ConnectivityStatusReason{"c", "m"};
  struct Case {
    const char* name;
    base::Json json;
    const char* want;
  };
  const Case cases[] = {
      {"target with sources and a reason", target,
       R"({"id":"T","label":"","isSelected":false,"canSelect":false,"canQueryDevices":false,)"
       R"("connectivityClasses":[],"dst":{"type":"","id":""},"eligibleSources":[{"type":"node",)"
       R"("id":"me"}],"routes":[],"availability":"","activation":"","effectiveStatus":"",)"
       R"("statusReason":{"code":"c","message":"m"}})"},
      {"route blocked", ConnectivityRoute{"R", "", {}, "", "", "", "", {}, {"X"}},
       R"({"id":"R","allowedIp":"","trafficSelector":{},"policyEffect":"","connectivityClass":"",)"
       R"("availability":"","activation":"","policyIds":[],"blockedBy":["X"]})"},
      {"empty snapshot", ConnectivitySnapshot{},
       R"({"targetGroups":[],"selection":{"selectedTargetIds":[]}})"},
      {"profile update", ConnectivityTargetUpdate{{{"a", "b"}}},
       R"({"selection":{"selectedTargetIds":["a","b"]}})"},
      {"node update", NodeConnectivityTargetUpdate{}, R"({"selectedTargetIds":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
  }
}

}  // namespace
}  // namespace cv::runshared
