#include "pkg/runtime/component/firewall/packet_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/tcp_testing.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/runtime/component/firewall/established_flows_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"

namespace cv::component::firewall {
namespace {

using runshared::testing::FakeConnectivity;
using testing::kPeer;
using testing::kSelf;
using testing::Route;
using testing::Snapshot;
using testing::WithinWatchdog;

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
  service->CloseAll();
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

TEST(FirewallPacketProcessor, OutboundBytesChangeOnlyByClampOrTranslation) {
  namespace pb = platpacket::testing;
  constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
  constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
  const auto mss = [](std::uint16_t value) {
    return pb::Bytes{2, 4, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  };
  struct Case {
    std::string name;
    bool nat;
    pb::Bytes packet;
    plattun::Disposition want;
    std::optional<std::uint16_t> want_mss;  // none: the bytes stay as they were
  };
  const std::string host = "192.168.10.1";
  const Case cases[] = {
      {"SYN above the cap", false,
       pb::IPv4(kLocal, kRemote, 6, pb::TCP(40000, 443, kSYN, {}, mss(1460))),
       plattun::DispositionContinue, 1240},
      {"SYN below the cap", false,
       pb::IPv4(kLocal, kRemote, 6, pb::TCP(40000, 443, kSYN, {}, mss(1200))),
       plattun::DispositionContinue, std::nullopt},
      {"denied SYN", false, pb::IPv4(kLocal, kRemote, 6, pb::TCP(40000, 22, kSYN, {}, mss(1460))),
       plattun::DispositionDrop, std::nullopt},
      {"ACK without a flow", false,
       pb::IPv4(kLocal, kRemote, 6, pb::TCP(40000, 443, kACK, {}, mss(1460))),
       plattun::DispositionDrop, std::nullopt},
      {"translated SYN above the cap", true,
       pb::IPv4(host, kRemote, 6, pb::TCP(40000, 443, kSYN, {}, mss(1460))),
       plattun::DispositionContinue, 1240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeConnectivity>();
    service->Set(testing::HTTPSPolicy(c.nat, false));
    auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
    ASSERT_TRUE(created.ok());
    pb::Bytes bytes = c.packet;
    EXPECT_EQ(testing::SendOutboundPacket(**created, bytes, base::Time::Now()), c.want);
    const auto sent = platpacket::ParsePacket(bytes);
    ASSERT_TRUE(sent.ok());
    if (!c.want_mss) {
      EXPECT_EQ(bytes, c.packet);
    } else {
      EXPECT_EQ(platfw::testing::MSSOption(*sent), c.want_mss);
      EXPECT_TRUE(platfw::testing::TCPChecksumValid(*sent));
      EXPECT_EQ(sent->src, base::MustParseAddr(kLocal)) << "translated when it came from the host";
    }
    (*created)->Close();
  }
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

// What changes between two data packets of one established TCP flow sent on one thread: the
// second is judged on what holds then, never on what the first left behind.
TEST(FirewallPacketProcessorHazard, ChangesBetweenTwoPacketsOfAFlow) {
  using std::chrono::hours;
  const auto http_only = [] {
    auto policy = testing::HTTPSPolicy(false, true);
    policy.routes.erase(policy.routes.begin());
    return policy;
  };
  const auto nat_moved = [] {
    auto policy = testing::HTTPSPolicy(true, false);
    policy.local_address = base::MustParseAddr("100.64.0.6");
    return policy;
  };
  struct Case {
    std::string name;
    bool nat;
    std::function<void(FirewallPacketProcessor&, base::Time&)> change;
    plattun::Disposition want;
    std::uint64_t https_forward_packets = 0;  // the TCP 443 rule's count after a passed packet
  };
  const Case cases[] = {
      {"a policy with one more rule", false,
       [](FirewallPacketProcessor& processor, base::Time& now) {
         processor.ApplySnapshot(now, testing::HTTPSPolicy(false, true));
       },
       plattun::DispositionContinue, 1},
      {"a policy without the flow's rule", false,
       [&](FirewallPacketProcessor& processor, base::Time& now) {
         processor.ApplySnapshot(now, http_only());
       },
       plattun::DispositionDrop},
      {"the same policy again", true,
       [](FirewallPacketProcessor& processor, base::Time& now) {
         processor.ApplySnapshot(now, testing::HTTPSPolicy(true, false));
       },
       plattun::DispositionContinue, 4},
      {"another translated source", true,
       [&](FirewallPacketProcessor& processor, base::Time& now) {
         processor.ApplySnapshot(now, nat_moved());
       },
       plattun::DispositionDrop},
      {"the flow expired", false,
       [](FirewallPacketProcessor&, base::Time& now) { now = now.Add(hours(2)); },
       plattun::DispositionDrop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_shared<FakeConnectivity>();
    service->Set(testing::HTTPSPolicy(c.nat, false));
    auto created = NewFirewallPacketProcessor({}, 1280, service, true, true, 0);
    ASSERT_TRUE(created.ok());
    FirewallPacketProcessor& processor = *created.value();
    base::Time now = base::Time::Now();
    auto flow = testing::EstablishTCPFlow(processor, 0, c.nat, now);
    ASSERT_TRUE(flow.has_value());
    auto first = flow->outbound;
    ASSERT_EQ(testing::SendOutboundPacket(processor, first, now), plattun::DispositionContinue);
    c.change(processor, now);
    const platfw::Counters before = processor.Counters();
    auto second = flow->outbound;
    EXPECT_EQ(testing::SendOutboundPacket(processor, second, now), c.want);
    const platfw::Counters after = processor.Counters();
    if (c.want == plattun::DispositionContinue) {
      EXPECT_EQ(second, first) << "rewritten alike";
      EXPECT_EQ(after.allowed_established_related_packets,
                before.allowed_established_related_packets + 1);
      // The rule that admits the flow counts it, whatever its place in the list now.
      for (const platfw::RuleSnapshot& rule : processor.RuleSnapshots()) {
        const bool https = rule.service && rule.service->port == 443;
        EXPECT_EQ(rule.traffic.forward_packets, https ? c.https_forward_packets : 0u)
            << (rule.service ? rule.service->port : 0);
      }
    } else {
      // The flow is gone, and a data segment cannot open one: the tracker refuses it first.
      EXPECT_EQ(after, before);
      EXPECT_TRUE(processor.ConntrackFlowSnapshots(now).empty());
    }
    processor.Close();
  }
}

}  // namespace
}  // namespace cv::component::firewall
