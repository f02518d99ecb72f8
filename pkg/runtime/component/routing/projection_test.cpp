#include "pkg/runtime/component/routing/projection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logging/config.h"
#include "pkg/runtime/component/routing/routing_testing.h"

namespace cv::component::routing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Included;
using ::testing::IsEmpty;
using testing::NetRoute;
using testing::Peer;
using testing::Policy;

class ProjectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { logging::InitLogger({logging::WithLevel(logging::kFatalLevel)}); }

  std::vector<platrt::IncludedRoute> Project(const connectivity::ResolvedPolicySnapshot& snapshot) {
    return BuildPlatformIncludedRoutesFromSnapshot(log_, snapshot);
  }
  // The lines logged, without the summary line.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (std::string& line : records_.Take()) {
      if (line.find("Routing projection summary") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  testing::LogRecords records_;
  logging::Logger log_ = logging::NewInstanceLogger("Routing", "Test");
};

// One route through peer-a (100.64.0.2) whose peer or route the case changes.
struct RejectionCase {
  std::string name;
  std::function<void(connectivity::ResolvedPolicySnapshot&)> change;
  std::vector<std::string> lines;
};

TEST_F(ProjectionTest, EachCheckRejectsWithItsReasonAndWarning) {
  const std::string fields =
      "direction=outbound src_node=\"node-self\" dst_node=\"peer-a\" dst_type=\"net\" "
      "dst_id=\"net-r1\" prefixes=[10.1.0.0/16] next_hop_peer=\"peer-a\" ";
  const std::string no_peer = "next_hop_address=\"\" tunnel_configured=false link_state=unknown";
  auto rejected = [&](const std::string& reason, const std::string& peer_fields) {
    return "TRACE Routing projection rejected route: generation=7 route=r1 reason=" + reason + " " +
           fields + peer_fields;
  };
  const std::string debug =
      "DEBUG Routing projection produced no included routes: generation=7 operational_routes=1; "
      "see trace-level routing projection rejection logs";
  const std::vector<RejectionCase> cases = {
      {"no local node id",
       [](auto& s) { s.local_node_id.clear(); },
       {"TRACE Routing projection rejected route: generation=7 route=r1 reason=not-source-side "
        "direction=unknown src_node=\"node-self\" dst_node=\"peer-a\" dst_type=\"net\" "
        "dst_id=\"net-r1\" prefixes=[10.1.0.0/16] next_hop_peer=\"peer-a\" " +
            no_peer,
        debug}},
      {"destination a node",
       [](auto& s) {
         s.routes[0].dst = {"node", "peer-a"};
       },
       {"TRACE Routing projection rejected route: generation=7 route=r1 "
        "reason=destination-is-not-network direction=outbound src_node=\"node-self\" "
        "dst_node=\"peer-a\" dst_type=\"node\" dst_id=\"peer-a\" prefixes=[10.1.0.0/16] "
        "next_hop_peer=\"peer-a\" " +
            no_peer,
        debug}},
      {"no next hop",
       [](auto& s) { s.routes[0].next_hop_peer_id.clear(); },
       {"TRACE Routing projection rejected route: generation=7 route=r1 "
        "reason=next-hop-peer-is-empty " +
            fields.substr(0, fields.find("next_hop_peer")) + "next_hop_peer=\"\" " + no_peer,
        debug}},
      {"next hop is this node",
       [](auto& s) { s.routes[0].next_hop_peer_id = testing::kSelf; },
       {"TRACE Routing projection rejected route: generation=7 route=r1 "
        "reason=next-hop-is-local-node " +
            fields.substr(0, fields.find("next_hop_peer")) + "next_hop_peer=\"node-self\" " +
            no_peer,
        debug}},
      {"peer missing",
       [](auto& s) { s.peers.clear(); },
       {rejected("next-hop-peer-is-missing", no_peer),
        "WARN Skipping operational route r1 with missing next-hop peer peer-a", debug}},
      {"peer address invalid",
       [](auto& s) { s.peers[0].address = {}; },
       {rejected("next-hop-address-is-invalid",
                 "next_hop_address=\"invalid IP\" tunnel_configured=true link_state=up"),
        "WARN Skipping operational route r1 with unusable next-hop peer peer-a: address is "
        "invalid",
        debug}},
      {"tunnel not configured comes before the link",
       [](auto& s) {
         s.peers[0].tunnel_configured = false;
         s.peers[0].link_state = "down";
       },
       {rejected("next-hop-tunnel-is-not-configured",
                 "next_hop_address=\"100.64.0.2\" tunnel_configured=false link_state=down"),
        "WARN Skipping operational route r1 with unusable next-hop peer peer-a: tunnel is not "
        "configured",
        debug}},
      {"link down",
       [](auto& s) { s.peers[0].link_state = "down"; },
       {rejected("next-hop-link-is-not-up",
                 "next_hop_address=\"100.64.0.2\" tunnel_configured=true link_state=down"),
        "WARN Skipping operational route r1 with unusable next-hop peer peer-a: link state is "
        "down",
        debug}},
      {"no destination prefixes",
       [](auto& s) { s.routes[0].dst_prefixes.clear(); },
       {"TRACE Routing projection rejected route: generation=7 route=r1 "
        "reason=destination-prefixes-are-empty direction=outbound src_node=\"node-self\" "
        "dst_node=\"peer-a\" dst_type=\"net\" dst_id=\"net-r1\" prefixes=[] "
        "next_hop_peer=\"peer-a\" next_hop_address=\"100.64.0.2\" tunnel_configured=true "
        "link_state=up",
        debug}},
  };
  for (const RejectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    connectivity::ResolvedPolicySnapshot snapshot =
        Policy({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}, {Peer("peer-a", "100.64.0.2")});
    c.change(snapshot);
    EXPECT_THAT(Project(snapshot), IsEmpty());
    EXPECT_THAT(Lines(), ElementsAreArray(c.lines));
  }
}

TEST_F(ProjectionTest, AcceptedRouteGivesOneIncludedRoutePerPrefixAndTheSummary) {
  connectivity::ResolvedPolicyRoute waiting = NetRoute("r2", {"10.9.0.0/16"}, "peer-a");
  waiting.operational_state = std::string(connectivity::kRouteOperationalStateWaitingForPeer);
  waiting.status_reason = connectivity::ConnectivityStatusReason{"peerOffline", "peer is offline"};
  connectivity::ResolvedPolicyRoute unwanted = NetRoute("r3", {"10.8.0.0/16"}, "peer-a");
  unwanted.intent = {};
  const auto snapshot = Policy(
      {NetRoute("r1", {"192.168.1.0/24", "10.1.2.3/24", "fd00::/64"}, "peer-a"), waiting, unwanted},
      {Peer("peer-a", "100.64.0.2")});

  EXPECT_THAT(Project(snapshot), ElementsAre(Included("10.1.2.3/24", "100.64.0.2"),
                                             Included("192.168.1.0/24", "100.64.0.2"),
                                             Included("fd00::/64", "100.64.0.2")));
  EXPECT_THAT(
      records_.Take(),
      ElementsAre(
          "TRACE Routing projection rejected route: generation=7 route=r2 reason=not-operational "
          "direction=outbound src_node=\"node-self\" dst_node=\"peer-a\" dst_type=\"net\" "
          "dst_id=\"net-r2\" prefixes=[10.9.0.0/16] next_hop_peer=\"peer-a\" validity=valid "
          "operational_state=waitingForPeer status_code=\"peerOffline\" "
          "status_message=\"peer is offline\"",
          "TRACE Routing projection accepted route: generation=7 route=r1 direction=outbound "
          "src_node=\"node-self\" dst_node=\"peer-a\" dst_type=\"net\" dst_id=\"net-r1\" "
          "prefixes=[192.168.1.0/24 10.1.2.3/24 fd00::/64] next_hop_peer=\"peer-a\" "
          "next_hop_address=100.64.0.2 tunnel_configured=true link_state=up",
          "TRACE Routing projection summary: generation=7 policy_routes=3 desired_routes=2 "
          "operational_routes=1 included_routes=3"));
}

TEST_F(ProjectionTest, EmptySnapshotLogsZeroCountsOnly) {
  EXPECT_THAT(Project(Policy({}, {})), IsEmpty());
  EXPECT_THAT(records_.Take(),
              ElementsAre("TRACE Routing projection summary: generation=7 policy_routes=0 "
                          "desired_routes=0 operational_routes=0 included_routes=0"));
}

TEST_F(ProjectionTest, ConflictingNextHopsLeaveOutOnlyThatDestination) {
  const auto snapshot =
      Policy({NetRoute("r1", {"10.1.2.0/24", "10.5.0.0/16"}, "peer-a"),
              NetRoute("r2", {"10.1.2.9/24"}, "peer-b"), NetRoute("r3", {"10.5.0.0/16"}, "peer-a"),
              NetRoute("r4", {"172.16.0.0/12"}, "peer-b")},
             {Peer("peer-a", "100.64.0.2"), Peer("peer-b", "100.64.0.3")});

  EXPECT_THAT(Project(snapshot), ElementsAre(Included("10.5.0.0/16", "100.64.0.2"),
                                             Included("172.16.0.0/12", "100.64.0.3")));
  EXPECT_THAT(records_.Matching("WARN"),
              ElementsAre("WARN Skipping included route 10.1.2.0/24 with conflicting next hops: "
                          "100.64.0.2 and 100.64.0.3"));
}

TEST_F(ProjectionTest, NormalisationOrdersAndDropsDuplicates) {
  const std::vector<platrt::IncludedRoute> normalized = NormalizeIncludedRoutesForProjection({
      Included("fd00::/64", "100.64.0.2"),
      Included("10.1.0.0/24", "100.64.0.3"),
      Included("10.1.0.0/16", "100.64.0.2"),
      Included("10.1.0.0/24", "100.64.0.2"),
      Included("10.1.0.0/16", "100.64.0.2"),
      Included("10.1.2.3/24", "100.64.0.2"),
      Included("10.1.2.0/24", "100.64.0.2"),
  });
  EXPECT_THAT(
      normalized,
      ElementsAre(Included("10.1.0.0/16", "100.64.0.2"), Included("10.1.0.0/24", "100.64.0.2"),
                  Included("10.1.0.0/24", "100.64.0.3"), Included("10.1.2.0/24", "100.64.0.2"),
                  Included("10.1.2.3/24", "100.64.0.2"), Included("fd00::/64", "100.64.0.2")));
  EXPECT_THAT(NormalizeIncludedRoutesForProjection({}), IsEmpty());
}

TEST_F(ProjectionTest, IncludedRoutesLogAsTitledList) {
  LogIncludedRoutes(log_, logging::kTraceLevel, "Staged routing table", {});
  LogIncludedRoutes(log_, logging::kTraceLevel, "Desired routing table",
                    {Included("10.1.0.0/16", "100.64.0.2"), Included("fd00::/64", "100.64.0.3")});
  EXPECT_THAT(records_.Take(),
              ElementsAre("TRACE Staged routing table: <empty>", "TRACE Desired routing table:",
                          "TRACE   10.1.0.0/16 -> 100.64.0.2", "TRACE   fd00::/64 -> 100.64.0.3"));
}

}  // namespace
}  // namespace cv::component::routing
