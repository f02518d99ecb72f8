// The routing component over the rtnetlink route manager in a network namespace, with a TUN
// device as the tunnel: what `ip route` shows on the tunnel against the projection of the policy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "pkg/platform/platrt/logger.h"
#include "pkg/platform/platrt/route_applier.h"
#include "pkg/runtime/component/routing/component_testing.h"
#include "pkg/runtime/component/routing/projection.h"
#include "tests/lab/netns.h"

namespace cv::component::routing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NetRoute;
using ::testing::Not;
using testing::Peer;
using testing::Policy;
using ::testing::SizeIs;

class RoutingLabTest : public testing::RoutingComponentFixture {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    RoutingComponentFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ns = lab::Netns::Create("routing");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    // The adapter as the tunnel component leaves it: up, with its address.
    ASSERT_FALSE(ns_->IpBatch({"link set lo up", "tuntap add mode tun name tun0",
                               "link set tun0 up", "addr add 100.64.0.1/10 dev tun0"}));
    // As the platform's start-up does: the manager's lines reach the log.
    platrt::SetLogger(logging::NewInstanceLogger("Routing", "Platform"));
    // The component's loop, and so every route manager call, runs in the namespace.
    InNamespace([&] { Make(platrt::NewManager(platrt::NewHostRouteApplier())); });
  }
  void TearDown() override {
    platrt::SetLogger({});
    RoutingComponentFixture::TearDown();
    component_.reset();  // its loop is in the namespace: gone before it
    ns_.reset();
  }

  void InNamespace(const std::function<void()>& fn) {
    base::Error ran = ns_->Run(fn);
    ASSERT_FALSE(ran) << ran.Message();
  }

  // The tunnel's routes in the host's table, "<destination> via <next hop> metric <metric>".
  std::vector<std::string> TunnelRoutes() {
    base::Result<base::Json> routes = ns_->IpJson("route show dev tun0 proto static");
    if (!routes.ok()) return {routes.error().Message()};
    std::vector<std::string> out;
    for (const base::Json& route : *routes) {
      out.push_back(route.value("dst", "?") + " via " + route.value("gateway", "?") + " metric " +
                    std::to_string(route.value("metric", 0)));
    }
    return out;
  }
  // The projection of the policy, as TunnelRoutes would show it at the tunnel's metric.
  static std::vector<std::string> Projected(const connectivity::ResolvedPolicySnapshot& policy) {
    std::vector<std::string> out;
    for (const platrt::IncludedRoute& route :
         BuildPlatformIncludedRoutesFromSnapshot(logging::NoLogger(), policy)) {
      out.push_back(route.destination.String() + " via " + route.next_hop.String() + " metric " +
                    std::to_string(platrt::kIncludedRouteMetric));
    }
    return out;
  }
  static connectivity::ResolvedPolicySnapshot TwoNetworks() {
    return Through({NetRoute("r1", {"10.1.0.0/16", "10.2.0.0/16"}, "peer-a"),
                    NetRoute("r2", {"172.20.0.0/16"}, "peer-b")});
  }

  std::unique_ptr<lab::Netns> ns_;
};

TEST_F(RoutingLabTest, TheTunnelsRoutesFollowItsStateAndThePolicy) {
  connectivity_->Set(TwoNetworks());
  Start();
  EXPECT_THAT(TunnelRoutes(), IsEmpty()) << "deferred until the tunnel is up";

  Up();
  ASSERT_THAT(Projected(TwoNetworks()), SizeIs(3));
  EXPECT_EQ(TunnelRoutes(), Projected(TwoNetworks()));

  const auto changed = Through(
      {NetRoute("r1", {"10.1.0.0/16"}, "peer-a"), NetRoute("r3", {"192.168.50.0/24"}, "peer-b")});
  connectivity_->Set(changed);
  Await(1);
  EXPECT_EQ(TunnelRoutes(), Projected(changed));

  ASSERT_FALSE(
      ns_->IpBatch({"addr del 100.64.0.1/10 dev tun0", "addr add 100.64.0.9/10 dev tun0"}));
  tunnel_->Set("up", "tun0", "100.64.0.9/10");
  EXPECT_THAT(Await(3), ElementsAre("clear",
                                    "set 10.1.0.0/16 via 100.64.0.2, 192.168.50.0/24 via "
                                    "100.64.0.3",
                                    "activate tun0 100.64.0.9/10"));
  EXPECT_EQ(TunnelRoutes(), Projected(changed));

  tunnel_->Set("down", "", "");
  Await(1);
  EXPECT_THAT(TunnelRoutes(), IsEmpty());
  EXPECT_EQ(LastApplyError(), "");
}

TEST_F(RoutingLabTest, ACoveringLocalNetworkHoldsARouteBack) {
  connectivity_->Set(TwoNetworks());
  Start();
  Up();
  // What the wiring hands over from the network snapshot.
  InNamespace([&] {
    ASSERT_FALSE(
        routes_->SetLocalNetworks(base::Background(), {base::MustParsePrefix("10.0.0.0/15")}));
  });
  EXPECT_THAT(TunnelRoutes(), ElementsAre("10.2.0.0/16 via 100.64.0.2 metric 2",
                                          "172.20.0.0/16 via 100.64.0.3 metric 2"));
  EXPECT_THAT(records_.Matching("covered by local network"),
              ElementsAre("INFO Suppressing included route 10.1.0.0/16: covered by local network "
                          "10.0.0.0/15"));

  InNamespace([&] { ASSERT_FALSE(routes_->SetLocalNetworks(base::Background(), {})); });
  EXPECT_EQ(TunnelRoutes(), Projected(TwoNetworks()));
  EXPECT_THAT(records_.Matching("no longer covered"),
              ElementsAre("INFO Restoring included route 10.1.0.0/16: no longer covered by a local "
                          "network"));
}

// The kernel refuses the route through peer-c, whose address the namespace holds itself, after
// the manager removed the old route and added the first new one.
TEST_F(RoutingLabTest, AHalfAppliedUpdateThenTheOldPolicyLeavesTheTableEqualToIt) {
  ASSERT_FALSE(ns_->IpBatch({"addr add 100.64.0.7/32 dev lo"}));
  const auto old_policy = Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")});
  connectivity_->Set(old_policy);
  Start();
  Up();
  EXPECT_EQ(TunnelRoutes(), Projected(old_policy));

  connectivity_->Set(
      Policy({NetRoute("r2", {"10.2.0.0/16"}, "peer-a"), NetRoute("r3", {"10.3.0.0/16"}, "peer-c")},
             {Peer("peer-a", "100.64.0.2"), Peer("peer-c", "100.64.0.7")}));
  Await(1);
  EXPECT_THAT(LastApplyError(), Not(IsEmpty()));
  EXPECT_THAT(TunnelRoutes(), ElementsAre("10.2.0.0/16 via 100.64.0.2 metric 2"));

  connectivity_->Set(old_policy);
  EXPECT_THAT(Settled(), ElementsAre("set 10.1.0.0/16 via 100.64.0.2"));
  EXPECT_EQ(TunnelRoutes(), Projected(old_policy));
  EXPECT_EQ(LastApplyError(), "");
}

TEST_F(RoutingLabTest, AConflictingDestinationLeavesTheOtherRoutesOn) {
  const auto policy = Through({NetRoute("r1", {"10.1.0.0/16", "10.5.0.0/16"}, "peer-a"),
                               NetRoute("r2", {"10.1.0.0/16", "172.20.0.0/16"}, "peer-b")});
  connectivity_->Set(policy);
  Start();
  Up();
  EXPECT_THAT(TunnelRoutes(), ElementsAre("10.5.0.0/16 via 100.64.0.2 metric 2",
                                          "172.20.0.0/16 via 100.64.0.3 metric 2"));
  EXPECT_EQ(TunnelRoutes(), Projected(policy));
  EXPECT_EQ(LastApplyError(), "");
}

TEST_F(RoutingLabTest, StopAfterTheAdapterWentTriesThreeTimes) {
  connectivity_->Set(TwoNetworks());
  Start();
  Up();
  ASSERT_FALSE(ns_->IpBatch({"link del tun0"}));
  std::thread stopping([&] { component_->StopAsync(); });
  for (int wait = 0; wait < 2; ++wait) {
    clock_->WaitForTimers(1);
    clock_->Advance(kClearRetryDelay);
  }
  stopping.join();
  EXPECT_THAT(Await(3), ElementsAre("clear", "clear", "clear"));
  // One error for each of the three routes it could not remove.
  const std::string gone = R"(resolving tunnel interface "tun0": interface "tun0" does not exist)";
  const std::string why = gone + "\n" + gone + "\n" + gone;
  EXPECT_THAT(records_.Matching("platform routing ("),
              ElementsAre("WARN Failed to clear platform routing (stopping routing component, "
                          "attempt 1/3): " +
                              why + "; retrying in 250ms",
                          "WARN Failed to clear platform routing (stopping routing component, "
                          "attempt 2/3): " +
                              why + "; retrying in 250ms",
                          "ERROR Failed to clear platform routing (stopping routing component) "
                          "after 3 attempt(s): " +
                              why));
}

}  // namespace
}  // namespace cv::component::routing
