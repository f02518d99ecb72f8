#include "pkg/platform/platfw/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/engine.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;
using platct::testing::Echo;
using platct::testing::TCP;
using platct::testing::UDP;
using testing::AnyPort;
using testing::DenyRule;
using testing::FromPort;
using testing::MakeRule;
using testing::ToPort;

const base::Time kNow = base::Time::FromUnix(1700000000, 500000000);

std::string JsonText(const auto& value) { return base::Json(value).dump(); }

class DiagnosticsTest : public ::testing::Test {
 protected:
  void Pass(const platct::testing::TestPacket& packet) {
    ASSERT_EQ(engine_->Decide(plattun::kDirectionOutbound, packet.raw(), kNow).action,
              kActionAllow);
  }

  std::shared_ptr<Engine> engine_ = NewEngine();
};

TEST_F(DiagnosticsTest, RuleSnapshotsReportTheWholeListInItsOrder) {
  Rule invalid = MakeRule("10.0.0.0/8", "::/0");
  Rule https = MakeRule("10.1.2.3/8", "10.0.0.2/32", ToPort(6, 443));
  https.policy_refs = {{3, "web"}, {0, ""}};
  engine_->ReplaceRules({invalid, DenyRule("10.9.0.0/16", "0.0.0.0/0", FromPort(17, 53)), https});
  const auto syn = TCP("10.0.0.1", 40000, "10.0.0.2", 443, platpacket::kTCPFlagSYN);
  Pass(syn);

  const std::vector<RuleSnapshot> rules = engine_->RuleSnapshots();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(JsonText(rules[0]),
            R"({"kind":"allow","family":"ipv4","source":"10.0.0.0/8","destination":"::/0",)"
            R"("traffic":{"forwardPackets":0,"forwardBytes":0,"reversePackets":0,)"
            R"("reverseBytes":0,"totalPackets":0,"totalBytes":0}})");
  EXPECT_EQ(JsonText(rules[1]),
            R"({"kind":"deny","family":"ipv4","source":"10.9.0.0/16","destination":"0.0.0.0/0",)"
            R"("service":{"protocol":"udp","srcPort":53},)"
            R"("traffic":{"forwardPackets":0,"forwardBytes":0,"reversePackets":0,)"
            R"("reverseBytes":0,"totalPackets":0,"totalBytes":0}})");
  EXPECT_EQ(JsonText(rules[2]),
            R"({"kind":"allow","family":"ipv4","source":"10.1.2.3/8","destination":"10.0.0.2/32",)"
            R"("service":{"protocol":"tcp","port":443},)"
            R"("policyRefs":[{"index":3,"summary":"web"},{"index":0}],)"
            R"("traffic":{"forwardPackets":1,"forwardBytes":40,"reversePackets":0,)"
            R"("reverseBytes":0,"totalPackets":1,"totalBytes":40}})");
}

TEST_F(DiagnosticsTest, FlowSnapshotsCarryTheAdmittingRule) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(1)),
                         MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  Pass(Echo("10.0.0.1", "10.0.0.2", 8, 77));
  Pass(UDP("10.0.0.1", 1000, "10.0.0.2", 53));

  const std::vector<FlowSnapshot> flows = engine_->FlowSnapshots(kNow);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(JsonText(flows[0]),
            R"({"kind":"icmp-echo","family":"ipv4","protocol":"icmp","source":"10.0.0.1",)"
            R"("destination":"10.0.0.2","icmpId":77,"expiresAt":"2023-11-14T22:13:50.5Z",)"
            R"("ruleIndex":0,"rule":{"kind":"allow","family":"ipv4","source":"10.0.0.0/24",)"
            R"("destination":"0.0.0.0/0","service":{"protocol":"icmp"},)"
            R"("traffic":{"forwardPackets":1,"forwardBytes":28,"reversePackets":0,)"
            R"("reverseBytes":0,"totalPackets":1,"totalBytes":28}},)"
            R"("traffic":{"forwardPackets":1,"forwardBytes":28,"reversePackets":0,)"
            R"("reverseBytes":0,"totalPackets":1,"totalBytes":28}})");
  const base::Json udp = flows[1];
  EXPECT_EQ(udp["kind"], "udp");
  EXPECT_EQ(udp["sourcePort"], 1000);
  EXPECT_EQ(udp["destPort"], 53);
  EXPECT_EQ(udp["ruleIndex"], 1);
  EXPECT_FALSE(udp.contains("wire")) << "untranslated";
  EXPECT_FALSE(udp.contains("tcpState"));
  EXPECT_FALSE(udp.contains("icmpId"));
}

TEST_F(DiagnosticsTest, FlowUnknownToTheEngineHasNoRule) {
  const auto packet = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  base::Result<platct::Transaction> transaction = engine_->Tracker()->Begin(*packet, kNow);
  ASSERT_TRUE(transaction.ok());
  ASSERT_TRUE(transaction->Commit(packet.size()).ok());

  const std::vector<FlowSnapshot> flows = engine_->FlowSnapshots(kNow);
  ASSERT_EQ(flows.size(), 1u);
  const base::Json json = flows[0];
  EXPECT_FALSE(json.contains("ruleIndex"));
  EXPECT_FALSE(json.contains("rule"));
}

TEST_F(DiagnosticsTest, FlowsAreSortedByKindAddressesAndPorts) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/8", "0.0.0.0/0"), MakeRule("fd00::/8", "::/0")});
  Pass(UDP("10.0.0.9", 7, "10.0.0.2", 53));
  Pass(UDP("10.0.0.10", 7, "10.0.0.2", 53));
  Pass(UDP("10.0.0.9", 7, "10.0.0.2", 5));
  Pass(TCP("10.0.0.1", 1, "10.0.0.2", 2, platpacket::kTCPFlagSYN));
  Pass(UDP("fd00::1", 7, "fd00::2", 53));
  std::vector<std::string> order;
  for (const FlowSnapshot& flow : engine_->FlowSnapshots(kNow)) {
    order.push_back(flow.kind + " " + flow.source + " " + std::to_string(flow.dest_port));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tcp 10.0.0.1 2", "udp 10.0.0.10 53", "udp 10.0.0.9 5",
                                             "udp 10.0.0.9 53", "udp fd00::1 53"}));
}

TEST_F(DiagnosticsTest, TCPFlowShowsItsState) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/8", "0.0.0.0/0")});
  Pass(TCP("10.0.0.1", 40000, "10.0.0.2", 443, platpacket::kTCPFlagSYN));
  const base::Json json = engine_->FlowSnapshots(kNow).at(0);
  EXPECT_EQ(json["tcpState"], "syn-sent");
  EXPECT_EQ(json["expiresAt"], "2023-11-14T22:13:50.5Z");
}

}  // namespace
}  // namespace cv::platfw
