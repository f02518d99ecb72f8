#include "pkg/runtime/component/masquerading/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/masquerading/masquerading_testing.h"
#include "pkg/runtime/component/routing/routing_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::masquerading {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::InboundNetRoute;
using testing::InboundPolicy;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kRule50 = "<tunnel> -> 192.168.50.0/24 (destination-side)";
constexpr const char* kRule60 = "<tunnel> -> 192.168.60.0/24 (destination-side)";

class MasqueradingComponentTest : public component::testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    context_->connectivity.Fill(connectivity_);
    context_->tunnel.Fill(tunnel_);
    component_ = Make(manager_);
  }
  void TearDown() override {
    if (component_) component_->CleanupAsync();
  }
  std::shared_ptr<Component> Make(std::shared_ptr<platmasq::Manager> manager) {
    auto made = NewComponentWith(context_, {std::move(manager), clock_});
    EXPECT_FALSE(made->SetupAsync());
    return made;
  }

  // Starts with the tunnel "starting": the first reconciliation clears the manager once.
  void Start() {
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_THAT(manager_->TakeCalls(), ElementsAre("clear"));
  }
  void Up() {
    tunnel_->Set("up", "tun0", "100.64.0.1/10");
    Await(3);
  }
  void SetNetworks(const std::vector<std::string>& prefixes) {
    connectivity_->Set(InboundPolicy({InboundNetRoute("r1", prefixes)}));
  }
  // Waits for n manager calls, then for the loop to finish the work that made them, and gives
  // the calls.
  std::vector<std::string> Await(std::size_t n) {
    manager_->AwaitCalls(n);
    return Settled();
  }
  // The calls made once the loop has run what was posted to it so far.
  std::vector<std::string> Settled() {
    auto done = std::make_shared<Completion>(1);
    component_->QueryAsync(done);
    done->Wait();
    return manager_->TakeCalls();
  }
  runshared::MasqueradingSnapshot View() {
    auto view = component_->GetMasquerading();
    EXPECT_TRUE(view.ok());
    return view.ok() ? *view : runshared::MasqueradingSnapshot{};
  }

  routing::testing::LogRecords records_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<testing::RecordingMasquerading> manager_ =
      std::make_shared<testing::RecordingMasquerading>();
  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<routing::testing::FakeTunnel> tunnel_ =
      std::make_shared<routing::testing::FakeTunnel>();
  std::shared_ptr<Component> component_;
};

TEST_F(MasqueradingComponentTest, ClearsStagesAndActivatesWithTheTunnel) {
  SetNetworks({"192.168.50.7/24", "fd00::/64"});
  Start();
  EXPECT_THAT(records_.Matching("masquerading"),
              ElementsAre("WARN Skipping IPv6 masquerading destination prefix \"fd00::/64\"",
                          "TRACE Desired masquerading rules:",
                          "DEBUG Deferring 1 masquerading rule(s): tunnel_state=starting "
                          "generation=0 interface=\"\" address=invalid Prefix"));
  EXPECT_EQ(View().rule_count, 0);
  EXPECT_EQ(View().last_apply_error, "");

  tunnel_->Set("up", "tun0", "100.64.0.1/10");
  EXPECT_THAT(Await(3),
              ElementsAre("clear", std::string("set ") + kRule50, "activate tun0 100.64.0.1/10"));
  runshared::MasqueradingSnapshot view = View();
  EXPECT_TRUE(view.supported);
  EXPECT_EQ(view.rule_count, 1);
  EXPECT_EQ(view.destination_side_rule_count, 1);
  EXPECT_EQ(view.source_side_rule_count, 0);
  EXPECT_THAT(view.rules, ElementsAre(runshared::MasqueradingRule{"<tunnel>", "192.168.50.0/24",
                                                                  "destination"}));
  auto inbound = component_->GetInboundNATRules();
  ASSERT_TRUE(inbound.ok());
  EXPECT_THAT(*inbound,
              ElementsAre(runshared::InboundNATRule{"invalid Prefix", "192.168.50.0/24", "tun0"}));

  // A rule change on the same generation is one update; the same rules again are no call and
  // leave the time of the last change.
  SetNetworks({"192.168.60.0/24", "192.168.50.0/24"});
  EXPECT_THAT(Await(1), ElementsAre(std::string("set ") + kRule50 + ", " + kRule60));
  const auto updated_at = View().updated_at;
  clock_->Advance(std::chrono::seconds(5));
  SetNetworks({"192.168.50.0/24", "192.168.60.0/24"});
  EXPECT_THAT(Settled(), IsEmpty());
  EXPECT_EQ(View().updated_at, updated_at);

  // A new generation is a full activation even with the same rules.
  tunnel_->Set("up", "tun0", "100.64.0.9/10");
  EXPECT_THAT(Await(3)[2], "activate tun0 100.64.0.9/10");

  tunnel_->Set("down", "", "");
  EXPECT_THAT(Await(1), ElementsAre("clear"));
  EXPECT_EQ(View().rule_count, 0);
  EXPECT_THAT(records_.Matching("Cleared platform masquerading"),
              ElementsAre("DEBUG Cleared platform masquerading: tunnel_state=down generation=3 "
                          "applied_rules=2"));
}

// Each failing manager call gives its error text, one error line and one retry; the retry
// repeats what the flags left to do.
TEST_F(MasqueradingComponentTest, FailedCallsAreRecordedAndRetried) {
  struct Case {
    std::string name;
    bool up_first;                       // the tunnel is active before the failure
    std::string fail;                    // the failing call's kind
    std::string trigger;                 // "up", "rules" or "down"
    std::vector<std::string> attempted;  // the calls of the failed attempt
    std::string error;                   // lastApplyError
    std::vector<std::string> retried;    // the calls of the successful retry
  };
  const std::string set50 = std::string("set ") + kRule50;
  const std::string set5060 = set50 + ", " + kRule60;
  const std::vector<std::string> activation = {"clear", set50, "activate tun0 100.64.0.1/10"};
  const std::vector<Case> cases = {
      {"update",
       true,
       "set",
       "rules",
       {set5060},
       "update rules on active tunnel: injected failure",
       {set5060}},
      {"clear without tunnel",
       true,
       "clear",
       "down",
       {"clear"},
       "clear masquerading manager for non-operational tunnel: injected failure",
       {"clear"}},
      {"clear before activation",
       false,
       "clear",
       "up",
       {"clear"},
       "clear stale masquerading manager state before activation: injected failure",
       activation},
      {"stage",
       false,
       "set",
       "up",
       {"clear", set50},
       "stage masquerading rules before activation: injected failure",
       activation},
      {"activate", false, "activate", "up", activation,
       "activate masquerading manager: injected failure", activation},
  };
  component_->CleanupAsync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_shared<testing::RecordingMasquerading>();
    tunnel_ = std::make_shared<routing::testing::FakeTunnel>();
    context_->tunnel.Fill(tunnel_);
    component_ = Make(manager_);
    SetNetworks({"192.168.50.0/24"});
    Start();
    if (c.up_first) Up();
    (void)records_.Take();

    manager_->Fail(c.fail, 1);
    if (c.trigger == "up") tunnel_->Set("up", "tun0", "100.64.0.1/10");
    if (c.trigger == "down") tunnel_->Set("down", "", "");
    if (c.trigger == "rules") SetNetworks({"192.168.50.0/24", "192.168.60.0/24"});
    EXPECT_EQ(Await(c.attempted.size()), c.attempted);
    EXPECT_EQ(View().last_apply_error, c.error);
    EXPECT_TRUE(View().updated_at.has_value());
    const std::vector<std::string> lines = records_.Matching("Masquerading reconciliation failed");
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], EndsWith("error=" + c.error + "; retrying in 1s"));
    EXPECT_EQ(clock_->PendingTimers(), 1);

    clock_->Advance(Component::kRetryDelay);
    EXPECT_EQ(Await(c.retried.size()), c.retried);
    EXPECT_EQ(View().last_apply_error, "");
    EXPECT_EQ(clock_->PendingTimers(), 0);
    component_->StopAsync();
    component_->CleanupAsync();
  }
  component_ = nullptr;
}

TEST_F(MasqueradingComponentTest, FailuresMeanwhileKeepOnePendingRetry) {
  SetNetworks({"192.168.50.0/24"});
  Start();
  manager_->Fail("activate", 2);
  Up();
  EXPECT_THAT(records_.Matching("Masquerading reconciliation failed"),
              ElementsAre("ERROR Masquerading reconciliation failed: tunnel_state=up "
                          "generation=1 interface=\"tun0\" address=100.64.0.1/10 desired_rules=1 "
                          "applied_rules=0 nat_disabled=false error=activate masquerading "
                          "manager: injected failure; retrying in 1s"));
  SetNetworks({"192.168.50.0/24"});
  EXPECT_THAT(Await(3)[2], "activate tun0 100.64.0.1/10");
  EXPECT_EQ(clock_->PendingTimers(), 1);

  clock_->Advance(Component::kRetryDelay);
  EXPECT_THAT(Await(3)[2], "activate tun0 100.64.0.1/10");
  EXPECT_EQ(View().rule_count, 1);
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

// After a failed update, rules equal to the applied ones need no call and keep the error.
TEST_F(MasqueradingComponentTest, RulesBackToTheAppliedOnesAfterAFailedUpdateKeepTheError) {
  SetNetworks({"192.168.50.0/24"});
  Start();
  Up();
  manager_->Fail("set", 1);
  SetNetworks({"192.168.60.0/24"});
  EXPECT_THAT(Await(1), ElementsAre(std::string("set ") + kRule60));
  SetNetworks({"192.168.50.0/24"});
  EXPECT_THAT(Settled(), IsEmpty());
  EXPECT_EQ(View().last_apply_error, "update rules on active tunnel: injected failure");
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

TEST_F(MasqueradingComponentTest, ClosedTunnelQueueClearsAndStaysPassive) {
  SetNetworks({"192.168.50.0/24"});
  Start();
  Up();
  tunnel_->Close();
  EXPECT_THAT(Await(1), ElementsAre("clear"));
  EXPECT_THAT(records_.Matching("Tunnel state subscription closed"),
              ElementsAre("ERROR Tunnel state subscription closed; clearing platform masquerading "
                          "and waiting for component restart"));
  EXPECT_EQ(View().rule_count, 0);

  // Connectivity changes still reconcile, with the tunnel taken as down: nothing is left to
  // clear, the rules are only deferred.
  SetNetworks({"192.168.60.0/24"});
  EXPECT_THAT(Settled(), IsEmpty());
  EXPECT_THAT(records_.Matching("Deferring"),
              ElementsAre("DEBUG Deferring 1 masquerading rule(s): tunnel_state=down "
                          "generation=0 interface=\"\" address=invalid Prefix"));
  EXPECT_EQ(View().rule_count, 0);
}

TEST_F(MasqueradingComponentTest, ViewsOfTheNoopManagerAndOfNone) {
  component_->CleanupAsync();
  component_ = Make(platmasq::NewNoopManager());
  SetNetworks({"192.168.50.0/24"});
  ASSERT_FALSE(component_->StartAsync());
  tunnel_->Set("up", "tun0", "100.64.0.1/10");
  // The no-op manager accepts the rules: the view shows them, the host has none.
  for (runshared::MasqueradingSnapshot view = View(); view.rule_count == 0; view = View()) {
    Settled();
  }
  EXPECT_TRUE(View().supported);
  EXPECT_EQ(View().last_apply_error, "");
  auto inbound = component_->GetInboundNATRules();
  ASSERT_TRUE(inbound.ok());
  EXPECT_THAT(*inbound, IsEmpty());
  EXPECT_EQ(context_->diagnostics.masquerading.Get().get(), component_.get());
  EXPECT_EQ(context_->diagnostics.inbound_nat.Get().get(), component_.get());

  auto without = NewComponentWith(context_, {nullptr, clock_});
  auto view = without->GetMasquerading();
  ASSERT_TRUE(view.ok());
  EXPECT_FALSE(view->supported);
  EXPECT_THAT(view->rules, IsEmpty());
  EXPECT_TRUE(
      base::Is(without->GetInboundNATRules().error(), runshared::ErrDiagnosticsUnavailable));
  without->CleanupAsync();  // the slots are not its own
  EXPECT_EQ(context_->diagnostics.masquerading.Get().get(), component_.get());
  component_->CleanupAsync();
  EXPECT_EQ(context_->diagnostics.masquerading.Get(), nullptr);
  EXPECT_EQ(context_->diagnostics.inbound_nat.Get(), nullptr);
}

TEST_F(MasqueradingComponentTest, StopOnAFailingManagerTriesThreeTimes) {
  SetNetworks({"192.168.50.0/24"});
  Start();
  Up();
  manager_->Fail("reset", 3);
  std::thread stopping([&] { component_->StopAsync(); });
  for (int wait = 0; wait < 2; ++wait) {
    clock_->WaitForTimers(1);
    clock_->Advance(kResetRetryDelay);
  }
  stopping.join();
  EXPECT_THAT(Await(3), ElementsAre("reset", "reset", "reset"));
  EXPECT_THAT(
      records_.Matching("platform masquerading ("),
      ElementsAre("WARN Failed to reset platform masquerading (stopping masquerading component, "
                  "attempt 1/3): injected failure; retrying in 250ms",
                  "WARN Failed to reset platform masquerading (stopping masquerading component, "
                  "attempt 2/3): injected failure; retrying in 250ms",
                  "ERROR Failed to reset platform masquerading (stopping masquerading component) "
                  "after 3 attempt(s): injected failure"));
  EXPECT_EQ(View().rule_count, 0);
  EXPECT_EQ(connectivity_->Subscribers(), 0u);
  EXPECT_EQ(tunnel_->Subscribers(), 0u);
}

TEST_F(MasqueradingComponentTest, StartFailsWithoutItsServices) {
  context_->tunnel.ClearIfMine(tunnel_);
  EXPECT_THAT(component_->StartAsync().Message(), EndsWith(": tunnel service is unavailable"));
  context_->connectivity.ClearIfMine(connectivity_);
  EXPECT_THAT(component_->StartAsync().Message(),
              EndsWith(": connectivity service is unavailable"));
}

}  // namespace
}  // namespace cv::component::masquerading
