#include "pkg/platform/platfw/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platfw/rules_testing.h"

namespace cv::platfw {
namespace {

using namespace std::chrono_literals;
using platct::testing::Echo;
using platct::testing::ICMPError;
using platct::testing::TCP;
using platct::testing::TestPacket;
using platct::testing::UDP;
using testing::AnyPort;
using testing::DenyRule;
using testing::MakeRule;
using testing::ToPort;
namespace pb = platpacket::testing;

constexpr std::uint8_t kSYN = platpacket::kTCPFlagSYN;
constexpr std::uint8_t kACK = platpacket::kTCPFlagACK;
constexpr std::uint8_t kFIN = platpacket::kTCPFlagFIN;
const base::Time kNow = base::Time::FromUnix(1700000000, 0);

class EngineTest : public ::testing::Test {
 protected:
  Decision Send(const TestPacket& packet, base::Time now = kNow) {
    return engine_->Decide(plattun::kDirectionOutbound, packet.raw(), now);
  }
  Decision SendRaw(const pb::Bytes& raw) {
    return engine_->Decide(plattun::kDirectionOutbound, raw, kNow);
  }
  FlowTrafficSnapshot RuleTraffic(std::size_t index) {
    return engine_->RuleSnapshots().at(index).traffic;
  }

  std::shared_ptr<Engine> engine_ = NewEngine();
};

TEST_F(EngineTest, WithoutRulesEveryNewFlowIsDenied) {
  const Decision decision = Send(UDP("10.0.0.1", 1000, "10.0.0.2", 53));
  EXPECT_EQ(decision.action, kActionDrop);
  EXPECT_EQ(decision.reason, kReasonDefaultDeny);
  EXPECT_EQ(decision.rule, nullptr);
  EXPECT_EQ(engine_->Counters(), (Counters{.dropped_default_deny_packets = 1}));
  EXPECT_TRUE(engine_->FlowSnapshots(kNow).empty()) << "a dropped packet leaves no flow";
}

TEST_F(EngineTest, ReplyOfAnAdmittedFlowPassesAsEstablished) {
  const Rule dns = MakeRule("10.0.0.0/24", "10.0.0.2/32", ToPort(17, 53));
  engine_->ReplaceRules({dns});
  const auto query = UDP("10.0.0.1", 1000, "10.0.0.2", 53, pb::Bytes(12, 0));
  const auto answer = UDP("10.0.0.2", 53, "10.0.0.1", 1000, pb::Bytes(40, 0));

  const Decision first = Send(query);
  EXPECT_EQ(first.action, kActionAllow);
  EXPECT_EQ(first.reason, kReasonNewFlowAllow);
  ASSERT_NE(first.rule, nullptr);
  EXPECT_EQ(*first.rule, dns);

  const Decision reply = engine_->Decide(plattun::kDirectionInbound, answer.raw(), kNow);
  EXPECT_EQ(reply.action, kActionAllow);
  EXPECT_EQ(reply.reason, kReasonEstablishedAllow);
  ASSERT_NE(reply.rule, nullptr);
  EXPECT_EQ(*reply.rule, dns);

  EXPECT_EQ(engine_->Counters(),
            (Counters{.allowed_new_flow_packets = 1, .allowed_established_related_packets = 1}));
  const auto query_bytes = static_cast<std::uint64_t>(query.size());
  const auto answer_bytes = static_cast<std::uint64_t>(answer.size());
  EXPECT_EQ(RuleTraffic(0), (FlowTrafficSnapshot{.forward_packets = 1,
                                                 .forward_bytes = query_bytes,
                                                 .reverse_packets = 1,
                                                 .reverse_bytes = answer_bytes,
                                                 .total_packets = 2,
                                                 .total_bytes = query_bytes + answer_bytes}));
}

TEST_F(EngineTest, EstablishedPacketsOfBothDirectionsAddUp) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/24", "10.0.0.2/32", ToPort(17, 53))});
  const auto query = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  const auto answer = UDP("10.0.0.2", 53, "10.0.0.1", 1000);
  ASSERT_EQ(Send(query).reason, kReasonNewFlowAllow);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(engine_->Decide(plattun::kDirectionInbound, answer.raw(), kNow).reason,
              kReasonEstablishedAllow);
    EXPECT_EQ(Send(query).reason, kReasonEstablishedAllow);
  }
  EXPECT_EQ(engine_->Counters(),
            (Counters{.allowed_new_flow_packets = 1, .allowed_established_related_packets = 4}));
  const FlowTrafficSnapshot traffic = RuleTraffic(0);
  EXPECT_EQ(traffic.forward_packets, 3u);
  EXPECT_EQ(traffic.reverse_packets, 2u);
  EXPECT_EQ(traffic.total_packets, 5u);
}

TEST_F(EngineTest, FirstMatchingDenyRuleDropsAndCountsThePacketOnly) {
  engine_->ReplaceRules({DenyRule("10.0.0.0/8", "0.0.0.0/0"), MakeRule("0.0.0.0/0", "0.0.0.0/0")});
  const Decision decision = Send(UDP("10.0.0.1", 1000, "10.0.0.2", 53));
  EXPECT_EQ(decision.action, kActionDrop);
  EXPECT_EQ(decision.reason, kReasonDefaultDeny);
  EXPECT_EQ(decision.rule, nullptr);
  EXPECT_EQ(engine_->Counters().dropped_default_deny_packets, 1u);
  EXPECT_EQ(RuleTraffic(0), (FlowTrafficSnapshot{.forward_packets = 1, .total_packets = 1}));
  EXPECT_EQ(RuleTraffic(1), FlowTrafficSnapshot{});

  engine_->ReplaceRules({MakeRule("0.0.0.0/0", "0.0.0.0/0"), DenyRule("10.0.0.0/8", "0.0.0.0/0")});
  EXPECT_EQ(Send(UDP("10.0.0.1", 1000, "10.0.0.2", 53)).reason, kReasonNewFlowAllow)
      << "reversed, the allow comes first";
}

TEST_F(EngineTest, ReplaceRulesRemovesFlowsTheNewListNoLongerAdmits) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", ToPort(6, 443)),
                         MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  ASSERT_EQ(Send(TCP("10.0.0.1", 40000, "10.0.0.2", 443, kSYN)).action, kActionAllow);
  ASSERT_EQ(Send(UDP("10.0.0.1", 1000, "10.0.0.2", 53)).action, kActionAllow);

  engine_->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  EXPECT_EQ(engine_->Counters().policy_update_removed_flows, 1u);
  const std::vector<FlowSnapshot> flows = engine_->FlowSnapshots(kNow);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].kind, "udp");

  const Decision syn_ack = engine_->Decide(
      plattun::kDirectionInbound, TCP("10.0.0.2", 443, "10.0.0.1", 40000, kSYN | kACK).raw(), kNow);
  EXPECT_EQ(syn_ack.action, kActionDrop) << "the reply is now the first packet of a new flow";
  EXPECT_EQ(syn_ack.reason, kReasonDefaultDeny);
}

TEST_F(EngineTest, SurvivingFlowPassesUnderTheNewRuleWithFreshCounters) {
  engine_->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  const auto packet = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  ASSERT_EQ(Send(packet).action, kActionAllow);
  ASSERT_EQ(RuleTraffic(0).forward_packets, 1u);

  const Rule wider = MakeRule("10.0.0.0/8", "0.0.0.0/0");
  engine_->ReplaceRules({DenyRule("192.168.0.0/16", "0.0.0.0/0"), wider});
  EXPECT_EQ(engine_->Counters().policy_update_removed_flows, 0u);
  const Decision next = Send(packet);
  EXPECT_EQ(next.reason, kReasonEstablishedAllow);
  ASSERT_NE(next.rule, nullptr);
  EXPECT_EQ(*next.rule, wider);
  EXPECT_EQ(RuleTraffic(1).forward_packets, 1u) << "the new list's counters start from zero";
  EXPECT_EQ(engine_->FlowSnapshots(kNow).at(0).rule_index, 1);
}

TEST(EnginesOnOneThreadTest, EachFlowPassesUnderItsOwnEnginesRule) {
  // Both trackers number their first flow 1, which the two engines admit by rules at different
  // positions; their packets alternate on this thread.
  const auto packet = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  const std::shared_ptr<Engine> first = NewEngine();
  first->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(6)),
                       MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  const std::shared_ptr<Engine> second = NewEngine();
  second->ReplaceRules({MakeRule("10.0.0.0/24", "0.0.0.0/0", AnyPort(17))});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::shared_ptr<Engine>& engine : {first, second}) {
      const Decision decision = engine->Decide(plattun::kDirectionOutbound, packet.raw(), kNow);
      EXPECT_EQ(decision.reason, round == 0 ? kReasonNewFlowAllow : kReasonEstablishedAllow);
    }
  }
  EXPECT_EQ(first->RuleSnapshots().at(1).traffic.forward_packets, 3u);
  EXPECT_EQ(second->RuleSnapshots().at(0).traffic.forward_packets, 3u);
}

TEST_F(EngineTest, UnparsablePacketsAreDroppedWithTheirReason) {
  struct Case {
    std::string name;
    pb::Bytes raw;
    DecisionReason want;
  };
  const pb::Bytes udp = pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::UDP(1, 2));
  const Case cases[] = {
      {"truncated header", pb::Truncated(udp, 19), kReasonMalformed},
      {"empty", {}, kReasonMalformed},
      {"ip version 5", pb::Bytes{0x50, 0, 0, 20}, kReasonUnsupportedProtocol},
      {"ipv6 with esp", pb::IPv6("fd00::1", "fd00::2", 50, pb::Bytes(16, 0)),
       kReasonUnsupportedProtocol},
  };
  engine_->ReplaceRules({MakeRule("0.0.0.0/0", "0.0.0.0/0"), MakeRule("::/0", "::/0")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision decision = SendRaw(c.raw);
    EXPECT_EQ(decision.action, kActionDrop);
    EXPECT_EQ(decision.reason, c.want);
  }
  EXPECT_EQ(engine_->Counters(),
            (Counters{.dropped_malformed_packets = 2, .dropped_unsupported_protocol_packets = 2}));
}

TEST_F(EngineTest, PacketsTheTrackerCannotFollow) {
  struct Case {
    std::string name;
    pb::Bytes raw;
    DecisionReason want;
  };
  const Case cases[] = {
      {"echo reply without a flow", Echo("10.0.0.2", "10.0.0.1", 0, 7).raw(), kReasonDefaultDeny},
      {"icmp error about no flow",
       ICMPError("10.0.0.2", "10.0.0.1", 3, 3, pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::UDP(5, 6)))
           .raw(),
       kReasonDefaultDeny},
      {"icmpv6 echo without an identifier",
       pb::IPv6("fd00::1", "fd00::2", 58, pb::Bytes{128, 0, 0, 0, 0}), kReasonDefaultDeny},
      {"tcp with syn and fin", TCP("10.0.0.1", 1, "10.0.0.2", 2, kSYN | kFIN).raw(),
       kReasonUnsupportedProtocol},
      {"later udp fragment",
       pb::IPv4("10.0.0.1", "10.0.0.2", 17, pb::Bytes(16, 0), {.fragment = 185}),
       kReasonUnsupportedProtocol},
      {"tcp ack without a flow", TCP("10.0.0.1", 1, "10.0.0.2", 2, kACK).raw(), kReasonDefaultDeny},
  };
  engine_->ReplaceRules({MakeRule("0.0.0.0/0", "0.0.0.0/0"), MakeRule("::/0", "::/0")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision decision = SendRaw(c.raw);
    EXPECT_EQ(decision.action, kActionDrop);
    EXPECT_EQ(decision.reason, c.want);
  }
  EXPECT_EQ(engine_->Counters(), (Counters{.dropped_default_deny_packets = 4,
                                           .dropped_unsupported_protocol_packets = 2}));
}

TEST_F(EngineTest, ICMPErrorAboutAnAdmittedFlowIsRelated) {
  engine_->ReplaceRules({MakeRule("10.0.0.1/32", "10.0.0.2/32", AnyPort(17))});
  const auto query = UDP("10.0.0.1", 1000, "10.0.0.2", 53);
  ASSERT_EQ(Send(query).action, kActionAllow);
  const auto unreachable = ICMPError("10.0.0.2", "10.0.0.1", 3, 3, query.raw());
  const Decision decision = engine_->Decide(plattun::kDirectionInbound, unreachable.raw(), kNow);
  EXPECT_EQ(decision.reason, kReasonEstablishedAllow);
  EXPECT_EQ(engine_->Counters().allowed_established_related_packets, 1u);
  EXPECT_EQ(RuleTraffic(0).reverse_packets, 1u) << "an error travels against its flow";
}

TEST_F(EngineTest, CountsTCPFlowsThatClose) {
  engine_->ReplaceRules({MakeRule("10.0.0.1/32", "10.0.0.2/32", ToPort(6, 443))});
  const auto client = [](std::uint8_t flags) {
    return TCP("10.0.0.1", 40000, "10.0.0.2", 443, flags);
  };
  const auto server = [](std::uint8_t flags) {
    return TCP("10.0.0.2", 443, "10.0.0.1", 40000, flags);
  };
  for (const TestPacket& packet : {client(kSYN), server(kSYN | kACK), client(kACK),
                                   client(kFIN | kACK), server(kFIN | kACK), client(kACK)}) {
    ASSERT_EQ(Send(packet).action, kActionAllow);
  }
  EXPECT_EQ(engine_->Counters().tcp_closed_flows, 1u);
  EXPECT_EQ(engine_->FlowSnapshots(kNow).at(0).tcp_state, "closed");
}

TEST_F(EngineTest, FlushForgetsEveryFlow) {
  engine_->ReplaceRules({MakeRule("10.0.0.1/32", "10.0.0.2/32")});
  ASSERT_EQ(Send(UDP("10.0.0.1", 1000, "10.0.0.2", 53)).action, kActionAllow);
  engine_->Flush();
  EXPECT_TRUE(engine_->FlowSnapshots(kNow).empty());
  EXPECT_EQ(Send(UDP("10.0.0.2", 53, "10.0.0.1", 1000)).reason, kReasonDefaultDeny);
}

TEST(FlowTimeoutsTest, ValuesNotAboveZeroBecomeDefaults) {
  const FlowTimeouts defaults = DefaultFlowTimeouts();
  EXPECT_EQ(defaults.tcp_handshake, 30s);
  EXPECT_EQ(defaults.tcp_established, 1h);
  EXPECT_EQ(defaults.tcp_closing, 2min);
  EXPECT_EQ(defaults.tcp_closed, 10s);
  EXPECT_EQ(defaults.udp, 60s);
  EXPECT_EQ(defaults.icmp_echo, 30s);
  EXPECT_EQ(defaults.numeric, 30s);

  const FlowTimeouts normalized = FlowTimeouts{.udp = -5s, .numeric = 2h}.Normalized();
  EXPECT_EQ(normalized.udp, 60s);
  EXPECT_EQ(normalized.numeric, 2h);
  EXPECT_EQ(normalized.tcp_established, 1h);

  EXPECT_EQ(NewEngine({WithFlowTimeouts({.udp = -5s})})->Tracker()->MaximumTimeout(), 1h);
  EXPECT_EQ(NewEngine({WithFlowTimeouts({.numeric = 2h})})->Tracker()->MaximumTimeout(), 2h);
}

TEST(EngineOptionsTest, UsesTheGivenTrackerAndSkipsMissingOptions) {
  const std::shared_ptr<platct::Tracker> tracker = platct::NewTracker({});
  const auto engine = NewEngine({EngineOption{}, WithTracker(tracker)});
  EXPECT_EQ(engine->Tracker(), tracker);
}

TEST(EngineOptionsTest, SharedTrackerOutlivesTheEngine) {
  const std::shared_ptr<platct::Tracker> tracker = platct::NewTracker({});
  {
    const auto engine = NewEngine({WithTracker(tracker)});
    engine->ReplaceRules({MakeRule("10.0.0.1/32", "10.0.0.2/32")});
    ASSERT_EQ(
        engine
            ->Decide(plattun::kDirectionOutbound, UDP("10.0.0.1", 1000, "10.0.0.2", 53).raw(), kNow)
            .action,
        kActionAllow);
  }
  EXPECT_EQ(tracker->Flush().size(), 1u) << "the engine's listener is gone quietly";
}

TEST(EngineOptionsTest, NewFlowBeyondTheCapEvictsTheIdlestFlow) {
  const auto engine = NewEngine({WithMaxFlows(2)});
  engine->ReplaceRules({MakeRule("10.0.0.0/24", "10.0.0.2/32")});
  for (std::uint16_t port = 1; port <= 3; ++port) {
    ASSERT_EQ(
        engine
            ->Decide(plattun::kDirectionOutbound, UDP("10.0.0.1", port, "10.0.0.2", 53).raw(), kNow)
            .reason,
        kReasonNewFlowAllow);
  }
  const std::vector<FlowSnapshot> flows = engine->FlowSnapshots(kNow);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].source_port, 2);
  EXPECT_EQ(flows[1].source_port, 3);
  EXPECT_EQ(flows[1].rule_index, 0);
}

}  // namespace
}  // namespace cv::platfw
