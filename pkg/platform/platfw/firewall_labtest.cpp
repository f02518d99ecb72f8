// Two WireGuard engines in two namespaces, each over the packet-processing tunnel device with a
// firewall engine as its processor, joined by a veth pair. The rules allow ICMP both ways and
// TCP 443 from A to B, nothing else.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/time.h"
#include "base/unique_fd.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"
#include "pkg/platform/platfw/tunnel_pair_testing.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;
using testing::AnyPort;
using testing::kTunnelMTU;
using testing::MakeRule;
using testing::NextSYN;
using testing::SYNSeen;
using testing::ToPort;
using testing::WaitReadable;

const std::vector<Rule>& WithHTTPS() {
  static const std::vector<Rule> rules = {
      MakeRule("10.77.0.1/32", "10.77.0.2/32", AnyPort(1)),
      MakeRule("10.77.0.2/32", "10.77.0.1/32", AnyPort(1)),
      MakeRule("10.77.0.1/32", "10.77.0.2/32", ToPort(6, 443)),
  };
  return rules;
}

std::vector<Rule> WithoutHTTPS() { return {WithHTTPS()[0], WithHTTPS()[1]}; }

class FirewallLabTest : public testing::TunnelPairTest {
 protected:
  void SetUp() override {
    MakePair();
    if (IsSkipped() || HasFailure()) return;
    for (std::shared_ptr<Engine>* firewall : {&a_firewall_, &b_firewall_}) {
      *firewall = NewEngine({WithTunnelMTU(kTunnelMTU)});
      (*firewall)->ReplaceRules(WithHTTPS());
    }
    ASSERT_NO_FATAL_FAILURE(StartSide(a_, b_, a_firewall_));
    ASSERT_NO_FATAL_FAILURE(StartSide(b_, a_, b_firewall_));
  }

  std::shared_ptr<Engine> a_firewall_;
  std::shared_ptr<Engine> b_firewall_;
};

TEST_F(FirewallLabTest, PingCrossesTheTunnelBothWays) {
  auto ping = a_.ns->Exec({"ping", "-c", "1", "-W", "3", b_.tunnel_address});
  EXPECT_TRUE(ping.ok()) << ping.error().Message();
  auto back = b_.ns->Exec({"ping", "-c", "1", "-W", "3", a_.tunnel_address});
  EXPECT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(a_firewall_->Counters().dropped_default_deny_packets, 0u);
  EXPECT_GE(a_firewall_->Counters().allowed_new_flow_packets, 1u);
}

TEST_F(FirewallLabTest, Port443ConnectsAndThePeerSeesTheClampedMSS) {
  const base::UniqueFd sent = Capture(a_);       // what A's kernel writes into its tunnel
  const base::UniqueFd delivered = Capture(b_);  // what B's tunnel hands to B's kernel
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value()) << "TCP 443 should pass";
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  const std::optional<SYNSeen> before = NextSYN(sent, 443);
  ASSERT_TRUE(before.has_value()) << "no SYN left A's kernel";
  EXPECT_EQ(before->mss, 1460) << "the route's advmss";
  const std::optional<SYNSeen> after = NextSYN(delivered, 443);
  ASSERT_TRUE(after.has_value()) << "no SYN reached B's tunnel";
  EXPECT_EQ(after->mss, kTunnelMTU - 40);
  EXPECT_TRUE(after->checksum_valid);

  const char hello[] = "hello";
  ASSERT_EQ(::send(client->get(), hello, sizeof(hello), MSG_NOSIGNAL), ssize_t{sizeof(hello)});
  ASSERT_TRUE(WaitReadable(server.get(), 2s));
  char got[16] = {};
  EXPECT_EQ(::recv(server.get(), got, sizeof(got), 0), ssize_t{sizeof(hello)});
  EXPECT_STREQ(got, hello);
}

TEST_F(FirewallLabTest, Port80GetsNoAnswerAndCountsAsDefaultDeny) {
  const base::UniqueFd listener = Listen(b_, 80);
  const std::uint64_t denied_before = a_firewall_->Counters().dropped_default_deny_packets;
  EXPECT_FALSE(Connect(a_, b_, 80, 1500ms).has_value());
  EXPECT_FALSE(WaitReadable(listener.get(), 0ms)) << "B never saw the connection";
  EXPECT_GT(a_firewall_->Counters().dropped_default_deny_packets, denied_before)
      << "the SYN and its retransmissions";
  for (const FlowSnapshot& flow : a_firewall_->FlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.dest_port, 80) << "a dropped SYN leaves no flow";
  }
}

TEST_F(FirewallLabTest, RemovingThe443RuleEndsTheEstablishedConnection) {
  const base::UniqueFd listener = Listen(b_, 443);
  std::optional<base::UniqueFd> client = Connect(a_, b_, 443, 5s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(WaitReadable(listener.get(), 2s));
  const base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(server.get(), 0);

  for (Engine* firewall : {a_firewall_.get(), b_firewall_.get()}) {
    firewall->ReplaceRules(WithoutHTTPS());
  }
  EXPECT_EQ(a_firewall_->Counters().policy_update_removed_flows, 1u);
  EXPECT_EQ(b_firewall_->Counters().policy_update_removed_flows, 1u);
  for (const FlowSnapshot& flow : a_firewall_->FlowSnapshots(base::Time::Now())) {
    EXPECT_NE(flow.kind, "tcp");
  }

  const std::uint64_t denied_before = a_firewall_->Counters().dropped_default_deny_packets;
  const char data[] = "after";
  ASSERT_EQ(::send(client->get(), data, sizeof(data), MSG_NOSIGNAL), ssize_t{sizeof(data)});
  EXPECT_FALSE(WaitReadable(server.get(), 700ms)) << "the connection's data no longer passes";
  EXPECT_GT(a_firewall_->Counters().dropped_default_deny_packets, denied_before);
  EXPECT_TRUE(a_.ns->Exec({"ping", "-c", "1", "-W", "3", b_.tunnel_address}).ok())
      << "ICMP is still allowed";
}

}  // namespace
}  // namespace cv::platfw
