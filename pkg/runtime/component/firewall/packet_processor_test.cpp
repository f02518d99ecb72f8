#include "pkg/runtime/component/firewall/packet_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"

namespace cv::component::firewall {
namespace {

using testing::FakeConnectivity;
using testing::kPeer;
using testing::kSelf;
using testing::Route;
using testing::Snapshot;

constexpr const char* kLocal = "100.64.0.5";
constexpr const char* kRemote = "100.64.0.9";

connectivity::ResolvedPolicySnapshot UDPAllowed() {
  auto route = Route("r1", kSelf, kPeer, {"100.64.0.5/32"}, {"100.64.0.9/32"});
  route.traffic_selector.protocol = "udp";
  route.traffic_selector.destination_ports = {{53, 0}};
  return Snapshot({route}, kLocal);
}

plattun::Disposition SendOutbound(FirewallPacketProcessor& processor, std::uint16_t src_port,
                                  std::uint16_t dst_port = 53) {
  auto packet = platct::testing::UDP(kLocal, src_port, kRemote, dst_port);
  auto bytes = packet.raw();
  plattun::PacketContext context(plattun::kDirectionOutbound, bytes, base::Time::Now());
  return processor.ProcessTunnelPacket(context);
}

// Fails the test and ends the process when fn does not return in time: a deadlock cannot be
// unwound.
template <class Fn>
void WithinWatchdog(const char* what, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    std::_Exit(1);
  }
  done.get();
}

TEST(FirewallPacketProcessor, FirstSnapshotIsInPlaceBeforeConstructionReturns) {
  auto service = std::make_shared<FakeConnectivity>();
  service->Set(UDPAllowed());
  auto processor = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
  ASSERT_TRUE(processor.ok()) << processor.error().Message();
  EXPECT_EQ(SendOutbound(*processor.value(), 4000), plattun::DispositionContinue);
  EXPECT_EQ(SendOutbound(*processor.value(), 4000, 22), plattun::DispositionDrop);
  EXPECT_EQ(processor.value()->Counters().dropped_default_deny_packets, 1u);
  processor.value()->Close();
  processor.value()->Close();
  EXPECT_EQ(service->Subscribers(), 0u);
}

TEST(FirewallPacketProcessor, ConstructionFailures) {
  auto missing = NewFirewallPacketProcessor({}, 1280, nullptr, true, true, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "connectivity service is unavailable");

  auto service = std::make_shared<FakeConnectivity>();
  service->CloseAtSubscribe();
  auto closed = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(),
            "connectivity snapshot subscription closed before initial event");
  EXPECT_EQ(service->Subscribers(), 0u);
}

TEST(FirewallPacketProcessor, DisabledFirewallAllowsAndHidesRulesInFlows) {
  auto service = std::make_shared<FakeConnectivity>();
  service->Set(Snapshot({}, kLocal));
  auto processor = NewFirewallPacketProcessor({}, 1280, service, false, true, 41641);
  ASSERT_TRUE(processor.ok());
  EXPECT_EQ(SendOutbound(*processor.value(), 4000, 22), plattun::DispositionContinue);
  const auto flows = processor.value()->ConntrackFlowSnapshots(base::Time::Now());
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_FALSE(flows[0].rule_index.has_value());
  EXPECT_FALSE(flows[0].rule.has_value());
  // Allow-all for both families, then the tunnel-port deny rule.
  const auto rules = processor.value()->RuleSnapshots();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].kind, "deny");
}

// A packet that holds its flow's lease must keep a snapshot application that removes that flow
// away from the engine until the packet is done; otherwise the engine's rule replacement waits
// for the lease under its policy lock while the packet waits for that lock.
TEST(FirewallPacketProcessorHazard, ApplicationWaitsForAPacketHoldingItsLease) {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, paused = false, released = false;
  PacketHooks hooks{.after_begin = [&] {
    std::unique_lock lock(mu);
    if (!armed) return;
    armed = false;
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }};
  auto service = std::make_shared<FakeConnectivity>();
  service->Set(UDPAllowed());
  auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0, hooks);
  ASSERT_TRUE(created.ok());
  auto processor = created.value();
  ASSERT_EQ(SendOutbound(*processor, 4000), plattun::DispositionContinue);
  const auto rules_before = processor->RuleSnapshots().size();

  {
    std::lock_guard lock(mu);
    armed = true;
  }
  std::atomic<int> verdict{-1};
  std::thread packet([&] { verdict = SendOutbound(*processor, 4000); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return paused; });
  }
  std::atomic<bool> applying{false};
  std::thread apply([&] {
    applying = true;
    processor->ApplySnapshot(base::Time::Now(), Snapshot({}, kLocal));
  });
  while (!applying) std::this_thread::yield();
  // Room for the application to reach the packet lock; the check below holds however far it got.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WithinWatchdog("rules view while the packet is paused",
                 [&] { EXPECT_EQ(processor->RuleSnapshots().size(), rules_before); });
  EXPECT_EQ(processor->Counters().policy_update_removed_flows, 0u);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  WithinWatchdog("packet and application", [&] {
    packet.join();
    apply.join();
  });
  EXPECT_EQ(verdict.load(), plattun::DispositionContinue);
  EXPECT_EQ(processor->Counters().policy_update_removed_flows, 1u);
  EXPECT_EQ(SendOutbound(*processor, 4000), plattun::DispositionDrop);
  processor->Close();
}

TEST(FirewallPacketProcessorHazard, PacketThreadsAndFrequentSnapshots) {
  auto service = std::make_shared<FakeConnectivity>();
  service->Set(UDPAllowed());
  auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
  ASSERT_TRUE(created.ok());
  auto processor = created.value();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        (void)SendOutbound(*processor, static_cast<std::uint16_t>(4000 + (i + t) % 4));
      }
    });
  }
  auto other = UDPAllowed();
  other.routes[0].traffic_selector = {};
  for (int i = 0; i < 100; ++i) {
    processor->ApplySnapshot(base::Time::Now(), i % 2 ? UDPAllowed() : other);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  processor->Close();
  EXPECT_GT(processor->Counters().allowed_new_flow_packets, 0u);
}

}  // namespace
}  // namespace cv::component::firewall
