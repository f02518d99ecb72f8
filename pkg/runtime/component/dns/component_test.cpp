// The DNS component on a runtime context with fake services: the domain it keeps, starts that
// fail on a closed subscription, and the host entry that follows the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/dns/component.h"
#include "pkg/runtime/component/dns/component_fakes_testing.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component::dns {
namespace {

using dns::testing::FakeTunnel;
using runshared::testing::FakeConnectivity;

TEST(DNSDomainTest, Normalized) {
  EXPECT_EQ(NormalizeDomain("  Example.ORG.  "), "example.org");
  EXPECT_EQ(NormalizeDomain(".corp."), "corp");
  EXPECT_EQ(NormalizeDomain(""), "corva");
  EXPECT_EQ(NormalizeDomain(" ... "), "corva");
}

TEST(DNSRegistrationTest, OrderAndRecoveryHook) {
  FactoryList factories;
  ASSERT_FALSE(Register(factories));
  EXPECT_THAT(
      factories.StartDependencies().at("DNS"),
      ::testing::ElementsAre("NetworkInventory", "WG", "Connectivity", "NodeCatalog", "Security"));
  ASSERT_EQ(factories.Factories().size(), 1u);
  EXPECT_TRUE(factories.Factories().front().setup_once);
  auto manager = std::make_shared<dns::testing::FakeDNSManager>();
  RecoverHostEntry(manager);
  RecoverHostEntry(nullptr);
  EXPECT_THAT(manager->TakeCalls(), ::testing::ElementsAre("recovery 100.100.0.53:53"));
}

class DNSComponentTest : public component::testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    context_->tunnel.Fill(tunnel_);
    context_->connectivity.Fill(connectivity_);
  }
  void TearDown() override {
    if (component_) component_->CleanupAsync();
    if (stack_) (void)stack_->Close();
  }
  void Make() {
    Dependencies deps;
    deps.dns_manager = manager_;
    deps.stages = std::make_shared<dns::testing::RecordingStages>(
        std::make_shared<dns::testing::StageLog>(), std::make_shared<dns::testing::StageAnswers>());
    deps.relay = std::make_shared<dns::testing::ScriptedRelay>();
    deps.clock = clock_;
    deps.server.udp_workers = 1;
    deps.server.removal_pause = {};
    component_ = NewComponentWith(context_, std::move(deps));
    ASSERT_FALSE(component_->SetupAsync());
  }
  // Once the loop has run what was posted to it so far.
  void Settle() {
    auto done = std::make_shared<Completion>(1);
    component_->QueryAsync(done);
    done->Wait();
  }
  void Update(const std::string& domain) {
    auto request = std::make_shared<msg::Request>();
    request->tunnel_interface.emplace();
    request->tunnel_interface->domain = domain;
    auto done = std::make_shared<Completion>(1);
    component_->UpdateAsync(request, done);
    done->Wait();
  }

  // A served stack in the context, so the service listeners are ready.
  void ProvideStack() {
    auto stack = platstack::New(0);
    ASSERT_TRUE(stack.ok());
    ASSERT_FALSE((*stack)->SetLocalPrefixes(
        {base::MustParsePrefix("100.100.0.53/32"), base::MustParsePrefix("100.64.0.7/10")}));
    stack_ = *stack;
    context_->tunnel_stack.Fill(stack_);
  }

  // Once the tunnel loop serves the service listeners: past its own registration retry, which
  // would otherwise also add the entry when it finds it wanted.
  void AwaitServing() {
    for (int i = 0; i < 3000; ++i) {
      if (!lines_.Matching("serveUDP started on 100.100.0.53:53").empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the tunnel loop never served";
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<platstack::Stack> stack_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeConnectivity> connectivity_ = std::make_shared<FakeConnectivity>();
  std::shared_ptr<dns::testing::FakeDNSManager> manager_ =
      std::make_shared<dns::testing::FakeDNSManager>();
  std::shared_ptr<Component> component_;
};

TEST_F(DNSComponentTest, ClosedSubscriptionsFailTheStart) {
  Make();
  connectivity_->CloseAll();
  base::Error err = component_->StartAsync();
  EXPECT_THAT(err.Message(),
              ::testing::EndsWith(": connectivity subscription closed before initial event"));
  EXPECT_EQ(context_->diagnostics.dns.Get(), nullptr);
  EXPECT_EQ(component_->server()->SourceResolvers(), nullptr);

  connectivity_ = std::make_shared<FakeConnectivity>();
  context_->connectivity.Fill(connectivity_);
  tunnel_->subs.CloseAll();
  err = component_->StartAsync();
  EXPECT_THAT(err.Message(),
              ::testing::EndsWith(": tunnel subscription closed before initial event"));
  EXPECT_EQ(context_->diagnostics.dns.Get(), nullptr);
}

TEST_F(DNSComponentTest, DomainAndHostEntryFollowTheTunnel) {
  ProvideStack();
  Make();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_NE(context_->diagnostics.dns.Get(), nullptr);
  EXPECT_TRUE(component_->server()->DNSProxyReadySnapshot());
  Update(" Example.ORG. ");
  EXPECT_EQ(component_->Domain(), "example.org");
  (void)manager_->TakeCalls();

  // Events are handled in order, so each awaited call shows what the earlier events did.
  tunnel_->Set("up", "100.64.0.7/10");
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));
  tunnel_->Set("up", "100.64.0.7/10");  // in place: no call
  tunnel_->Set("up", "10.20.0.5/16");   // deferred: the prefix lacks the service address
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("remove 100.100.0.53:53"));

  component_->StopAsync();
  EXPECT_EQ(context_->diagnostics.dns.Get(), nullptr);
}

TEST_F(DNSComponentTest, RefusedAddKeepsItsTextAndRetriesOnOneTimer) {
  ProvideStack();
  Make();
  ASSERT_FALSE(component_->StartAsync());
  AwaitServing();
  (void)manager_->TakeCalls();
  manager_->SetFailures(true, false);

  tunnel_->Set("up", "100.64.0.7/10");
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));
  Settle();
  EXPECT_EQ(component_->server()->SystemResolverSnapshot(),
            std::make_pair(false, std::string("add refused")));
  EXPECT_EQ(clock_->PendingTimers(), 1);
  EXPECT_TRUE(clock_->HasTimerAt(clock_->Now().Add(std::chrono::seconds(1))));

  // A second failure while the retry is pending arms no second timer.
  tunnel_->Set("up", "100.64.0.7/10");
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));
  Settle();
  EXPECT_EQ(clock_->PendingTimers(), 1);

  // Nothing is retried before the second is over; then the add goes through.
  manager_->SetFailures(false, false);
  EXPECT_EQ(clock_->Advance(std::chrono::milliseconds(999)), 0);
  EXPECT_EQ(clock_->Advance(std::chrono::milliseconds(1)), 1);
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));
  Settle();
  EXPECT_EQ(component_->server()->SystemResolverSnapshot(), std::make_pair(true, std::string()));
  EXPECT_EQ(clock_->PendingTimers(), 0);
  component_->StopAsync();
}

TEST_F(DNSComponentTest, FailingRemovalsLetStopFinishAndStayDue) {
  ProvideStack();
  Make();
  ASSERT_FALSE(component_->StartAsync());
  AwaitServing();
  tunnel_->Set("up", "100.64.0.7/10");
  EXPECT_THAT(manager_->AwaitCalls(1), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));

  manager_->SetFailures(false, true);
  component_->StopAsync();  // one removal, then five tries by the tunnel side and by the server
  const std::vector<std::string> removals = manager_->TakeCalls();
  EXPECT_GE(removals.size(), 11u);
  EXPECT_THAT(removals, ::testing::Each("remove 100.100.0.53:53"));
  EXPECT_TRUE(component_->server()->IsPlatformDNSRegistered());
  EXPECT_EQ(lines_.Matching("Failed to remove DNS entry: remove platform DNS entry: remove refused")
                .size(),
            1u);

  // The next start begins with the removal that is still due.
  manager_->SetFailures(false, false);
  tunnel_->Set("down", "");
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_THAT(manager_->TakeCalls(), ::testing::ElementsAre("remove 100.100.0.53:53"));
  EXPECT_FALSE(component_->server()->IsPlatformDNSRegistered());
  component_->StopAsync();
}

}  // namespace
}  // namespace cv::component::dns
