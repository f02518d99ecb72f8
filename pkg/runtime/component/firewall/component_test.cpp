#include "pkg/runtime/component/firewall/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "base/time.h"
#include "pkg/platform/plattun/registry.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/system/system_cfg.h"
#include "tests/testsupport/threads.h"

namespace cv::component::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kFirewallWarning =
    "Firewall | WARN | Tunnel firewall disabled by configuration; allowing all tunnel packets";
constexpr const char* kNATWarning = "Firewall | WARN | Tunnel route NAT disabled by configuration";

// The firewall processors in the tunnel device's registry now.
std::vector<std::shared_ptr<FirewallPacketProcessor>> RegisteredFirewalls() {
  std::vector<std::shared_ptr<FirewallPacketProcessor>> out;
  for (const auto& processor : plattun::RegisteredTunnelHandlersSnapshot().processors) {
    if (auto firewall = std::dynamic_pointer_cast<FirewallPacketProcessor>(processor)) {
      out.push_back(std::move(firewall));
    }
  }
  return out;
}

// The error text of a diagnostics answer, or "ok".
template <class T>
std::string Answer(const base::Result<T>& result) {
  return result.ok() ? "ok" : result.error().Message();
}

class FirewallComponentTest : public component::testing::ComponentTest {
 protected:
  // A context with the given switches and a connectivity service, and a component set up on it.
  void SetUpComponent(bool disable_firewall, bool disable_nat) {
    UseContext(disable_firewall, disable_nat);
    SetUpComponentOnContext();
  }
  void UseContext(bool disable_firewall, bool disable_nat) {
    system::SystemCfg cfg;
    cfg.disable_firewall = disable_firewall;
    cfg.disable_nat = disable_nat;
    cfg.tunnel_mtu = 1280;
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    context_->connectivity.Fill(connectivity_);
  }
  void SetUpComponentOnContext() {
    component_ = NewComponent(context_);
    ASSERT_FALSE(component_->SetupAsync());
  }
  void TearDown() override {
    if (component_) {
      component_->StopAsync();
      component_->CleanupAsync();
    }
  }

  std::vector<std::string> Diagnostics() {
    return {Answer(component_->GetConntrackFlows(base::Time::Now())),
            Answer(component_->GetFirewallRules()), Answer(component_->GetOutboundNATRules())};
  }

  std::shared_ptr<runshared::testing::FakeConnectivity> connectivity_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<Component> component_;
};

TEST_F(FirewallComponentTest, SwitchesDecideTheProcessorTheWarningsAndTheDiagnostics) {
  struct Case {
    bool disable_firewall;
    bool disable_nat;
    std::vector<std::string> warnings;     // at every Start that finds no processor
    bool registered;                       // a processor is made and registered
    std::vector<std::string> diagnostics;  // conntrack, firewall rules, outbound NAT once started
  };
  const std::vector<Case> cases = {
      {false, false, {}, true, {"ok", "ok", "ok"}},
      {true, false, {kFirewallWarning}, true, {"ok", "firewall disabled", "ok"}},
      {false, true, {kNATWarning}, true, {"ok", "ok", "NAT disabled"}},
      {true,
       true,
       {kFirewallWarning, kNATWarning},
       false,
       {"connection tracking disabled", "firewall disabled", "NAT disabled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "disable_firewall=" << c.disable_firewall << " disable_nat=" << c.disable_nat);
    SetUpComponent(c.disable_firewall, c.disable_nat);
    // Before Start, an enabled view has no source yet.
    std::vector<std::string> before = c.diagnostics;
    for (std::string& answer : before) {
      if (answer == "ok") answer = "diagnostics unavailable";
    }
    EXPECT_EQ(Diagnostics(), before);

    (void)lines_.Take();
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_THAT(lines_.Matching("disabled by configuration"), ElementsAreArray(c.warnings));
    EXPECT_EQ(RegisteredFirewalls().size(), c.registered ? 1u : 0u);
    EXPECT_EQ(Diagnostics(), c.diagnostics);

    // A second Start keeps the processor and logs nothing; without one it warns again.
    std::vector<std::shared_ptr<FirewallPacketProcessor>> first = RegisteredFirewalls();
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_THAT(lines_.Matching("disabled by configuration"),
                ElementsAreArray(c.registered ? std::vector<std::string>{} : c.warnings));
    EXPECT_EQ(RegisteredFirewalls(), first);

    component_->StopAsync();
    EXPECT_THAT(RegisteredFirewalls(), IsEmpty());
    EXPECT_EQ(Diagnostics(), before);
    component_->CleanupAsync();
    component_ = nullptr;
  }
}

TEST_F(FirewallComponentTest, RestartMakesANewProcessor) {
  SetUpComponent(false, false);
  ASSERT_FALSE(component_->StartAsync());
  const std::vector<std::shared_ptr<FirewallPacketProcessor>> first = RegisteredFirewalls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(connectivity_->Subscribers(), 1u);

  component_->StopAsync();
  EXPECT_EQ(connectivity_->Subscribers(), 0u);  // the old processor was closed
  ASSERT_FALSE(component_->StartAsync());
  const std::vector<std::shared_ptr<FirewallPacketProcessor>> second = RegisteredFirewalls();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(connectivity_->Subscribers(), 1u);
}

TEST_F(FirewallComponentTest, StartsBeforeTheTunnelComponentSeesTheRegistry) {
  context_->connectivity.Fill(connectivity_);
  std::vector<std::shared_ptr<FirewallPacketProcessor>> seen_by_tunnel;
  FactoryList factories;
  // The tunnel component registered first still comes after the firewall.
  ASSERT_FALSE(factories.RegisterAfter(
      "WG", {"Network", "Firewall", "Connectivity"},
      [&](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        return std::shared_ptr<ComponentAsync>(component::testing::MakeFake(
            context, "WG", nullptr, {.start = [&](component::testing::FakeComponent&) {
              seen_by_tunnel = RegisteredFirewalls();
              return base::Error();
            }}));
      }));
  ASSERT_FALSE(Register(factories));
  std::vector<std::string> order;
  for (const Factory& factory : factories.Factories()) order.push_back(factory.name);
  EXPECT_THAT(order, ElementsAre("Firewall", "WG"));

  Registry registry(factories, {});
  ASSERT_FALSE(registry.SetupComponents(context_, base::MakeChan<std::string>(16),
                                        base::MakeChan<uplink::RPCAction>(16)));
  ASSERT_FALSE(registry.StartComponents());
  EXPECT_EQ(seen_by_tunnel.size(), 1u);
  registry.CleanupComponents();
  EXPECT_THAT(RegisteredFirewalls(), IsEmpty());
}

TEST_F(FirewallComponentTest, StopAndCleanupLeaveNoThread) {
  UseContext(false, false);
  // A sanitizer's runtime starts a helper thread with the process's first thread; the
  // process's executor, which runs the processor's sweep timer, lives as long as the process.
  std::thread([] {}).join();
  base::Executor::Get();
  const int before = testsupport::ThreadCount();
  SetUpComponentOnContext();
  const int set_up = testsupport::ThreadCount();
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(RegisteredFirewalls().size(), 1u);  // the processor, whose thread runs on demand
  component_->StopAsync();
  component::testing::ExpectThreads(set_up);
  component_->CleanupAsync();
  component_ = nullptr;
  component::testing::ExpectThreads(before);
}

TEST_F(FirewallComponentTest, DroppedWhileStartedUnregistersAndLeavesNoThread) {
  UseContext(false, false);
  // A sanitizer's runtime starts a helper thread with the process's first thread; the
  // process's executor, which runs the processor's sweep timer, lives as long as the process.
  std::thread([] {}).join();
  base::Executor::Get();
  const int before = testsupport::ThreadCount();
  SetUpComponentOnContext();
  ASSERT_FALSE(component_->StartAsync());
  component_->CleanupAsync();
  component_ = nullptr;
  EXPECT_THAT(RegisteredFirewalls(), IsEmpty());
  component::testing::ExpectThreads(before);
}

TEST_F(FirewallComponentTest, StartFailsWithoutConnectivityAndTriesAgainLater) {
  SetUpComponent(false, false);
  context_->connectivity.ClearIfMine(connectivity_);
  EXPECT_EQ(component_->StartAsync().Message(),
            "Starting failed: connectivity service is unavailable");
  EXPECT_THAT(RegisteredFirewalls(), IsEmpty());
  context_->connectivity.Fill(connectivity_);
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(RegisteredFirewalls().size(), 1u);
}

TEST_F(FirewallComponentTest, CleanupEmptiesOnlyTheSlotsItStillHolds) {
  SetUpComponent(false, false);
  EXPECT_EQ(context_->diagnostics.conntrack.Get().get(), component_.get());
  EXPECT_EQ(context_->diagnostics.outbound_nat.Get().get(), component_.get());
  std::shared_ptr<Component> other = NewComponent(context_);
  context_->diagnostics.firewall.Fill(other);
  component_->CleanupAsync();
  EXPECT_EQ(context_->diagnostics.conntrack.Get(), nullptr);
  EXPECT_EQ(context_->diagnostics.outbound_nat.Get(), nullptr);
  EXPECT_EQ(context_->diagnostics.firewall.Get().get(), other.get());
  other->CleanupAsync();
  component_ = nullptr;
}

}  // namespace
}  // namespace cv::component::firewall
