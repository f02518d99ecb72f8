// The fixture of the routing component's tests: the component over a recording route manager,
// with a connectivity and a tunnel service the test drives and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/platform/platrt/route_fakes_testing.h"
#include "pkg/platform/platrt/route_manager.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/routing/component.h"
#include "pkg/runtime/component/routing/routing_testing.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component::routing::testing {

inline constexpr const char* kAddress = "100.64.0.1/10";

class RoutingComponentFixture : public component::testing::ComponentTest {
 protected:
  void TearDown() override {
    if (component_) component_->CleanupAsync();
  }

  // The component over manager; its loop is a thread of the calling one's namespace.
  void Make(const std::shared_ptr<platrt::Manager>& manager) {
    manager->SetUnderlayRouter(std::make_shared<platrt::testing::FakeUnderlayRouter>());
    routes_ = std::make_shared<RecordingRoutes>(manager);
    context_->connectivity.Fill(connectivity_);
    context_->tunnel.Fill(tunnel_);
    component_ = NewComponentWith(context_, {routes_, clock_});
    ASSERT_FALSE(component_->SetupAsync());
  }

  // Starts with the tunnel "starting": the first reconciliation clears the manager once.
  void Start() {
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_THAT(routes_->TakeCalls(), ::testing::ElementsAre("clear"));
  }
  void Up(const std::string& address = kAddress) {
    tunnel_->Set("up", "tun0", address);
    Await(3);
  }
  // Waits for n route manager calls, then for the loop to finish the work that made them, and
  // gives the calls.
  std::vector<std::string> Await(std::size_t n) {
    routes_->AwaitCalls(n);
    return Settled();
  }
  // The calls made once the loop has run what was posted to it so far.
  std::vector<std::string> Settled() {
    auto done = std::make_shared<Completion>(1);
    component_->QueryAsync(done);
    done->Wait();
    return routes_->TakeCalls();
  }
  // The included routes the manager holds as applied, "<destination> via <next hop>".
  std::vector<std::string> Applied() {
    std::vector<std::string> out;
    for (const auto& route : routes_->GetRoutes().included) {
      out.push_back(route.destination + " via " + route.next_hop);
    }
    return out;
  }
  std::string LastApplyError() {
    auto routes = component_->GetRoutes();
    EXPECT_TRUE(routes.ok());
    return routes.ok() ? routes->last_apply_error : "";
  }
  static connectivity::ResolvedPolicySnapshot Through(
      std::vector<connectivity::ResolvedPolicyRoute> routes) {
    return Policy(std::move(routes), {Peer("peer-a", "100.64.0.2"), Peer("peer-b", "100.64.0.3")});
  }

  LogRecords records_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<RecordingRoutes> routes_;
  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<Component> component_;
};

}  // namespace cv::component::routing::testing
