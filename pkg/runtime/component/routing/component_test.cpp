#include "pkg/runtime/component/routing/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platrt/route_fakes_testing.h"
#include "pkg/runtime/component/routing/component_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::routing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using testing::NetRoute;
using testing::Peer;
using testing::Policy;
using ::testing::SizeIs;

using testing::kAddress;

class RoutingComponentTest : public testing::RoutingComponentFixture {
 protected:
  void SetUp() override {
    RoutingComponentFixture::SetUp();
    if (IsSkipped()) return;
    Make(manager_);
  }

  std::shared_ptr<platrt::testing::FakeApplier> applier_ =
      std::make_shared<platrt::testing::FakeApplier>();
  std::shared_ptr<platrt::Manager> manager_ = platrt::NewManager(applier_);
};

TEST_F(RoutingComponentTest, ActivatesUpdatesAndClearsWithTheTunnel) {
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  Start();
  EXPECT_THAT(records_.Matching("Deferring"),
              ElementsAre("DEBUG Deferring 1 included route(s): tunnel_state=starting "
                          "generation=0 interface=\"\" address=invalid Prefix"));

  tunnel_->Set("up", "tun0", kAddress);
  EXPECT_THAT(Await(3), ElementsAre("clear", "set 10.1.0.0/16 via 100.64.0.2",
                                    "activate tun0 100.64.0.1/10"));
  EXPECT_THAT(Applied(), ElementsAre("10.1.0.0/16 via 100.64.0.2"));

  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16", "10.2.0.0/16"}, "peer-a")}));
  EXPECT_THAT(Await(1), ElementsAre("set 10.1.0.0/16 via 100.64.0.2, 10.2.0.0/16 via 100.64.0.2"));

  // A new address raises the tunnel's generation: a full activation, not an update.
  tunnel_->Set("up", "tun0", "100.64.0.9/10");
  EXPECT_THAT(Await(3)[2], "activate tun0 100.64.0.9/10");

  tunnel_->Set("down", "", "");
  EXPECT_THAT(Await(1), ElementsAre("clear"));
  EXPECT_THAT(Applied(), IsEmpty());
  EXPECT_THAT(records_.Matching("Cleared platform routing"),
              ElementsAre("DEBUG Cleared platform routing: tunnel_state=down generation=3 "
                          "included=2 excluded=0"));
}

// A failed update may leave part of the new list on the host; a later projection equal to the
// last applied list must be handed over again, not skipped.
TEST_F(RoutingComponentTest, PolicyBackToTheAppliedListAfterAFailedUpdateIsApplied) {
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  Start();
  Up();

  applier_->failing = {"add included tun0 10.2.0.0/16 via 100.64.0.2"};
  connectivity_->Set(Through({NetRoute("r2", {"10.2.0.0/16"}, "peer-a")}));
  EXPECT_THAT(Await(1), ElementsAre("set 10.2.0.0/16 via 100.64.0.2"));
  EXPECT_THAT(Applied(), ::testing::Not(ElementsAre("10.1.0.0/16 via 100.64.0.2")));
  EXPECT_THAT(records_.Matching("Routing reconciliation failed"), SizeIs(1));

  applier_->failing.clear();
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  EXPECT_THAT(Settled(), ElementsAre("set 10.1.0.0/16 via 100.64.0.2"));
  EXPECT_THAT(Applied(), ElementsAre("10.1.0.0/16 via 100.64.0.2"));
  EXPECT_EQ(LastApplyError(), "");
  EXPECT_EQ(clock_->PendingTimers(), 0);  // the success stopped the retry
}

TEST_F(RoutingComponentTest, ConflictingDestinationLeavesTheOtherRoutesOnTheHost) {
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16", "10.5.0.0/16"}, "peer-a"),
                              NetRoute("r2", {"10.1.0.0/16"}, "peer-b")}));
  Start();
  Up();
  EXPECT_THAT(Applied(), ElementsAre("10.5.0.0/16 via 100.64.0.2"));
  EXPECT_EQ(LastApplyError(), "");
  EXPECT_THAT(records_.Matching("conflicting next hops"),
              ElementsAre("WARN Skipping included route 10.1.0.0/16 with conflicting next hops: "
                          "100.64.0.2 and 100.64.0.3",
                          "WARN Skipping included route 10.1.0.0/16 with conflicting next hops: "
                          "100.64.0.2 and 100.64.0.3"));
}

TEST_F(RoutingComponentTest, FailedActivationIsRetriedOnceASecondStartingWithAClear) {
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  Start();
  routes_->Fail("activate", 1);
  Up();
  EXPECT_EQ(LastApplyError(), "activate routing manager: injected failure");
  EXPECT_THAT(records_.Matching("Routing reconciliation failed"),
              ElementsAre("ERROR Routing reconciliation failed: tunnel_state=up generation=1 "
                          "interface=\"tun0\" address=100.64.0.1/10 desired_included=1 "
                          "applied_included=0 applied_excluded=0 error=activate routing manager: "
                          "injected failure; retrying in 1s"));

  // Another failing event in the same second arms no second timer.
  routes_->Fail("clear", 1);
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  EXPECT_THAT(Await(1), ElementsAre("clear"));
  EXPECT_EQ(clock_->PendingTimers(), 1);

  clock_->Advance(Component::kRetryDelay);
  EXPECT_THAT(Await(3), ElementsAre("clear", "set 10.1.0.0/16 via 100.64.0.2",
                                    "activate tun0 100.64.0.1/10"));
  EXPECT_EQ(LastApplyError(), "");
  EXPECT_THAT(Applied(), ElementsAre("10.1.0.0/16 via 100.64.0.2"));
}

TEST_F(RoutingComponentTest, ClosedTunnelQueueClearsAndStaysPassive) {
  connectivity_->Set(Through({NetRoute("r1", {"10.1.0.0/16"}, "peer-a")}));
  Start();
  Up();
  tunnel_->Close();
  EXPECT_THAT(Await(1), ElementsAre("clear"));
  EXPECT_THAT(records_.Matching("Tunnel state subscription closed"),
              ElementsAre("ERROR Tunnel state subscription closed; clearing platform routing and "
                          "waiting for component restart"));
  EXPECT_THAT(Applied(), IsEmpty());
}

TEST_F(RoutingComponentTest, StopOnAFailingManagerTriesThreeTimes) {
  Start();
  routes_->Fail("clear", 3);
  std::thread stopping([&] { component_->StopAsync(); });
  for (int wait = 0; wait < 2; ++wait) {
    clock_->WaitForTimers(1);
    clock_->Advance(kClearRetryDelay);
  }
  stopping.join();
  EXPECT_THAT(Await(3), ElementsAre("clear", "clear", "clear"));
  EXPECT_THAT(
      records_.Matching("platform routing ("),
      ElementsAre("WARN Failed to clear platform routing (stopping routing component, attempt "
                  "1/3): injected failure; retrying in 250ms",
                  "WARN Failed to clear platform routing (stopping routing component, attempt "
                  "2/3): injected failure; retrying in 250ms",
                  "ERROR Failed to clear platform routing (stopping routing component) after 3 "
                  "attempt(s): injected failure"));
  EXPECT_EQ(LastApplyError(), "");
  EXPECT_EQ(connectivity_->Subscribers(), 0u);
  EXPECT_EQ(tunnel_->Subscribers(), 0u);
}

TEST_F(RoutingComponentTest, StartFailsWithoutItsServices) {
  context_->tunnel.ClearIfMine(tunnel_);
  EXPECT_THAT(component_->StartAsync().Message(), EndsWith(": tunnel service is unavailable"));
  context_->connectivity.ClearIfMine(connectivity_);
  EXPECT_THAT(component_->StartAsync().Message(),
              EndsWith(": connectivity service is unavailable"));
}

TEST_F(RoutingComponentTest, RoutesViewNeedsARouteManagerAndLeavesTheSlotAtCleanup) {
  EXPECT_EQ(context_->diagnostics.routes.Get().get(), component_.get());
  auto without = NewComponentWith(context_, {nullptr, clock_});
  EXPECT_TRUE(base::Is(without->GetRoutes().error(), runshared::ErrDiagnosticsUnavailable));
  without->CleanupAsync();
  EXPECT_EQ(context_->diagnostics.routes.Get().get(), component_.get());
  component_->CleanupAsync();
  EXPECT_EQ(context_->diagnostics.routes.Get(), nullptr);
}

}  // namespace
}  // namespace cv::component::routing
