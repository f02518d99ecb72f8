// The tunnel's packet processor on both ends of the two-engine lab pair, each following a
// connectivity service the test drives. The policy allows TCP 443 from A to B, also from the
// private network 192.168.88.0/24 behind A (a third namespace), whose source A translates to its
// tunnel address; the automatic ICMP rules allow ping from A to B. Nothing else passes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "pkg/platform/platfw/tunnel_pair_testing.h"
#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/runtime/component/firewall/firewall_testing.h"
#include "pkg/runtime/component/firewall/packet_processor.h"
#include "tests/lab/netns.h"

namespace cv::component::firewall {
namespace {

using namespace std::chrono_literals;
using platfw::testing::kTunnelMTU;
using platfw::testing::LabSide;
using platfw::testing::NextSYN;
using platfw::testing::WaitReadable;

constexpr char kNodeA[] = "node-a";
constexpr char kNodeB[] = "node-b";
constexpr char kLanHost[] = "192.168.88.2";

connectivity::ResolvedPolicyRoute HTTPS(connectivity::ResolvedPolicyRoute route) {
  route.traffic_selector.protocol = "tcp";
  route.traffic_selector.destination_ports = {{443, 0}};
  return route;
}

// The policy as the node local_node sees it; an empty one without routes.
connectivity::ResolvedPolicySnapshot PolicyOf(const LabSide& side, const char* local_node,
                                              bool with_routes = true) {
  std::vector<connectivity::ResolvedPolicyRoute> routes;
  if (with_routes) {
    routes.push_back(
        HTTPS(testing::Route("https", kNodeA, kNodeB, {"10.77.0.1/32"}, {"10.77.0.2/32"})));
    auto lan = HTTPS(testing::Route("lan", kNodeA, kNodeB, {"192.168.88.0/24"}, {"10.77.0.2/32"}));
    lan.src = {"net", "office"};
    lan.source_network_mode = "private";
    lan.packet_src_prefixes = testing::Prefixes({"10.77.0.1/32"});
    lan.packet_dst_prefixes = testing::Prefixes({"10.77.0.2/32"});
    routes.push_back(lan);
  }
  auto snapshot = testing::Snapshot(routes, side.tunnel_address);
  snapshot.local_node_id = local_node;
  return snapshot;
}

class PacketProcessorLabTest : public platfw::testing::TunnelPairTest {
 protected:
  void SetUp() override {
    MakePair();
    if (IsSkipped() || HasFailure()) return;
    a_service_->Set(PolicyOf(a_, kNodeA));
    b_service_->Set(PolicyOf(b_, kNodeB));
    for (auto [processor, service] :
         {std::pair{&a_processor_, a_service_}, std::pair{&b_processor_, b_service_}}) {
      auto made = NewFirewallPacketProcessor(logging::NoLogger(), kTunnelMTU, service, true, true,
                                             platfw::testing::kListenPort);
      ASSERT_TRUE(made.ok()) << made.error().Message();
      *processor = *made;
    }
    ASSERT_NO_FATAL_FAILURE(StartSide(a_, b_, a_processor_));
    ASSERT_NO_FATAL_FAILURE(StartSide(b_, a_, b_processor_));
  }
  void TearDown() override {
    TunnelPairTest::TearDown();
    for (auto* processor : {&a_processor_, &b_processor_}) {
      if (*processor) (*processor)->Close();
    }
  }

  // The private network behind A: a host at 192.168.88.2 whose router is A.
  void AddNetworkBehindA() {
    auto lan = lab::Netns::Create("fwlan");
    ASSERT_TRUE(lan.ok()) << lan.error().Message();
    lan_ = std::move(*lan);
    ASSERT_FALSE(a_.ns->AddVeth("lan0", *lan_, "eth0"));
    ASSERT_FALSE(a_.ns->IpBatch({"addr add 192.168.88.1/24 dev lan0"}));
    ASSERT_TRUE(a_.ns->Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).ok());
    ASSERT_FALSE(lan_->IpBatch(
        {"addr add 192.168.88.2/24 dev eth0", "route add 10.77.0.0/24 via 192.168.88.1"}));
  }

  // Waits, generously, until done holds.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One TCP SYN from A's tunnel address to B's port, written by hand so that nothing
  // retransmits it.
  void SendOneSYN(std::uint16_t port) {
    namespace pb = platpacket::testing;
    const pb::Bytes syn = pb::IPv4(a_.tunnel_address, b_.tunnel_address, IPPROTO_TCP,
                                   pb::TCP(40022, port, platpacket::kTCPFlagSYN));
    ASSERT_FALSE(a_.ns->Run([&] {
      const base::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
      ASSERT_GE(fd.get(), 0);
      const sockaddr_in to = platfw::testing::SocketAddress(b_.tunnel_address, port);
      EXPECT_EQ(::sendto(fd.get(), syn.data(), syn.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                static_cast<ssize_t>(syn.size()));
    }));
  }

  std::shared_ptr<runshared::testing::FakeConnectivity> a_service_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<runshared::testing::FakeConnectivity> b_service_ =
      std::make_shared<runshared::testing::FakeConnectivity>();
  std::shared_ptr<FirewallPacketProcessor> a_processor_;
  std::shared_ptr<FirewallPacketProcessor> b_processor_;
  std::unique_ptr<lab::Netns> lan_;
};

TEST_F(PacketProcessorLabTest, HTTPSPassesWithTheClampedMSSAndPingPasses) {
  const base::UniqueFd sent = Capture(a_);
  const base::UniqueFd delivered = Capture(b_);
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value()) << "TCP 443 should pass";
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);
  const char hello[] = "hello";
  ASSERT_EQ(::send(client->get(), hello, sizeof(hello), MSG_NOSIGNAL), ssize_t{sizeof(hello)});
  ASSERT_TRUE(WaitReadable(server.get(), 2s));
  char got[16] = {};
  EXPECT_EQ(::recv(server.get(), got, sizeof(got), 0), ssize_t{sizeof(hello)});
  EXPECT_STREQ(got, hello);

  const auto before = NextSYN(sent, 443);
  ASSERT_TRUE(before.has_value()) << "no SYN left A's kernel";
  EXPECT_EQ(before->mss, 1460) << "the route's advmss";
  const auto after = NextSYN(delivered, 443);
  ASSERT_TRUE(after.has_value()) << "no SYN reached B's tunnel";
  EXPECT_EQ(after->mss, kTunnelMTU - 40);
  EXPECT_TRUE(after->checksum_valid);

  // ICMP follows the routes' direction: from A to B only.
  auto ping = a_.ns->Exec({"ping", "-c", "1", "-W", "3", b_.tunnel_address});
  EXPECT_TRUE(ping.ok()) << ping.error().Message();
  EXPECT_FALSE(b_.ns->Exec({"ping", "-c", "1", "-W", "1", a_.tunnel_address}).ok());
  EXPECT_EQ(a_processor_->Counters().dropped_default_deny_packets, 0u);
  EXPECT_EQ(b_processor_->Counters().dropped_default_deny_packets, 1u) << "B's echo request";
}

TEST_F(PacketProcessorLabTest, ASYNTo22IsOneDefaultDenyDrop) {
  const std::uint64_t before = a_processor_->Counters().dropped_default_deny_packets;
  ASSERT_NO_FATAL_FAILURE(SendOneSYN(22));
  ASSERT_TRUE(
      Eventually([&] { return a_processor_->Counters().dropped_default_deny_packets > before; }));
  EXPECT_EQ(a_processor_->Counters().dropped_default_deny_packets, before + 1);
  EXPECT_EQ(b_processor_->Counters().dropped_default_deny_packets, 0u) << "B never saw it";
  for (const auto& flow : a_processor_->ConntrackFlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.dest_port, 22) << "a dropped SYN leaves no flow";
  }
}

TEST_F(PacketProcessorLabTest, RemovingTheRouteEndsTheOpenConnection) {
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  a_service_->Set(PolicyOf(a_, kNodeA, false));
  b_service_->Set(PolicyOf(b_, kNodeB, false));
  for (const auto& processor : {a_processor_, b_processor_}) {
    ASSERT_TRUE(Eventually([&] { return processor->Counters().policy_update_removed_flows == 1; }));
    for (const auto& flow : processor->ConntrackFlowSnapshots(base::Time::Now())) {
      EXPECT_NE(flow.kind, "tcp");
    }
  }
  // The tracker no longer knows the flow: A refuses its segments before any rule is asked.
  const char data[] = "after";
  ASSERT_EQ(::send(client->get(), data, sizeof(data), MSG_NOSIGNAL), ssize_t{sizeof(data)});
  EXPECT_FALSE(WaitReadable(server.get(), 700ms)) << "the connection's data no longer passes";
}

TEST_F(PacketProcessorLabTest, AHostBehindAReachesBFromAsTunnelAddress) {
  ASSERT_NO_FATAL_FAILURE(AddNetworkBehindA());
  // B's listener answers with the address its peer came from.
  std::string peer_seen;
  std::thread listener([&] {
    auto out = b_.ns->Exec({"python3", "-c",
                            "import socket\n"
                            "s = socket.socket()\n"
                            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('10.77.0.2', 443))\n"
                            "s.listen(1)\n"
                            "s.settimeout(30)\n"
                            "c, peer = s.accept()\n"
                            "c.sendall(b'x')\n"
                            "print(peer[0])\n"});
    peer_seen = out.ok() ? std::string(base::TrimSpace(*out)) : out.error().Message();
  });
  std::optional<base::UniqueFd> client;
  ASSERT_TRUE(Eventually([&] {
    client = Connect(*lan_, b_.tunnel_address, 443, 2s);
    return client.has_value();
  })) << "no connection from the private network";
  ASSERT_TRUE(WaitReadable(client->get(), 10s));
  listener.join();
  EXPECT_EQ(peer_seen, a_.tunnel_address);

  const std::vector<runshared::OutboundNATRule> nat = a_processor_->OutboundNATRuleSnapshots();
  ASSERT_EQ(nat.size(), 1u);
  EXPECT_EQ(nat[0], (runshared::OutboundNATRule{"192.168.88.0/24", "10.77.0.2/32", "10.77.0.1"}));
  bool translated = false;
  for (const auto& flow : a_processor_->ConntrackFlowSnapshots(base::Time::Now())) {
    if (flow.source != kLanHost) continue;
    translated = true;
    EXPECT_EQ(flow.destination, b_.tunnel_address);
    EXPECT_EQ(flow.dest_port, 443);
    ASSERT_TRUE(flow.wire.has_value());
    EXPECT_EQ(flow.wire->source, a_.tunnel_address);
    EXPECT_EQ(flow.wire->destination, b_.tunnel_address);
  }
  EXPECT_TRUE(translated) << "no flow from the private network";
  EXPECT_TRUE(b_processor_->OutboundNATRuleSnapshots().empty());
  for (const auto& flow : b_processor_->ConntrackFlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.source, kLanHost) << "B sees only A's tunnel address";
  }
}

}  // namespace
}  // namespace cv::component::firewall
