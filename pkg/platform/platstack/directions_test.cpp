#include "pkg/platform/platstack/directions.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

namespace cv::platstack {
namespace {

using plattun::kDirectionInbound;
using plattun::kDirectionOutbound;

FlowKey Flow(std::uint16_t remote_port, std::uint8_t transport = kTransportUDP) {
  return FlowKey{transport, base::MustParseAddr("100.100.0.53"), 53,
                 base::MustParseAddr("100.64.0.1"), remote_port};
}

// The protocol stack holds an endpoint of none of the flows.
bool NoEndpoint(const FlowKey& /*key*/) { return false; }

TEST(DirectionMaskFromDirections, CombinesAndRejects) {
  struct Case {
    const char* name;
    std::vector<Direction> input;
    DirectionMask want;
    const char* want_error;
  };
  const Case cases[] = {
      {"inbound twice", {kDirectionInbound, kDirectionInbound}, kMaskInbound, nullptr},
      {"both", {kDirectionOutbound, kDirectionInbound}, kMaskInbound | kMaskOutbound, nullptr},
      {"outbound", {kDirectionOutbound}, kMaskOutbound, nullptr},
      {"empty", {}, 0, "at least one receive direction is required"},
      {"unknown after a good one",
       {kDirectionInbound, "in"},
       0,
       "invalid receive direction \"in\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DirectionMask> got = DirectionMaskFromDirections(c.input);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(DirectionTables, DialCountsPerDirection) {
  DirectionTables tables;
  const DialKey key{kTransportTCP, base::MustParseAddr("100.64.0.5"),
                    base::MustParseAddr("100.64.0.9"), 21820};
  tables.RegisterDial(key, kDirectionInbound);
  tables.RegisterDial(key, kDirectionOutbound);
  tables.RegisterDial(key, kDirectionOutbound);
  ASSERT_TRUE(tables.Dial(key).has_value());
  EXPECT_EQ(tables.Dial(key)->inbound, 1u);
  EXPECT_EQ(tables.Dial(key)->outbound, 2u);
  tables.UnregisterDial(key, kDirectionInbound);
  tables.UnregisterDial(key, kDirectionInbound);  // already zero: no effect
  EXPECT_EQ(tables.Dial(key)->inbound, 0u);
  tables.UnregisterDial(key, kDirectionOutbound);
  tables.UnregisterDial(key, kDirectionOutbound);
  EXPECT_FALSE(tables.Dial(key).has_value());
  EXPECT_FALSE(tables.HasInputEndpoints());
}

TEST(DirectionTables, RetiringFlowLeavesOnlyThroughItsSweepUnlessRevived) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables;
  const FlowKey flow = Flow(40000, kTransportTCP);
  EXPECT_FALSE(tables.RetireFlow(flow));  // unknown flows are not retired
  tables.RegisterHeldFlow(flow, kDirectionOutbound);
  ASSERT_TRUE(tables.RetireFlow(flow));
  EXPECT_EQ(tables.RetiringFlows(), std::vector<FlowKey>{flow});
  EXPECT_EQ(tables.FlowDirection(flow), kDirectionOutbound);  // still routes the closing packets

  // A packet taken in revives it: no longer retiring, now an ordinary learned flow.
  tables.LearnFlow(flow, kDirectionOutbound, t0, NoEndpoint);
  EXPECT_FALSE(tables.HasRetiringFlows());
  EXPECT_FALSE(tables.RemoveRetiringFlow(flow));
  EXPECT_EQ(tables.LearnedFlowCount(), 1u);

  ASSERT_TRUE(tables.RetireFlow(flow));
  EXPECT_EQ(tables.LearnedFlowCount(), 0u);
  EXPECT_TRUE(tables.RemoveRetiringFlow(flow));
  EXPECT_FALSE(tables.FlowDirection(flow).has_value());
}

TEST(DirectionTables, HeldFlowsAreNeverEvictedOrIdle) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables(/*learned_flow_limit=*/2);
  const FlowKey held = Flow(1);
  tables.RegisterHeldFlow(held, kDirectionOutbound);
  const FlowKey accepted = Flow(2, kTransportTCP);
  tables.LearnFlow(accepted, kDirectionOutbound, t0, NoEndpoint);
  ASSERT_TRUE(tables.HoldFlow(accepted));
  for (std::uint16_t port = 10; port < 20; ++port)
    tables.LearnFlow(Flow(port), kDirectionInbound, t0, NoEndpoint);
  EXPECT_EQ(tables.LearnedFlowCount(), 2u);
  EXPECT_EQ(tables.FlowCount(), 4u);
  EXPECT_TRUE(tables.FlowDirection(held).has_value());
  EXPECT_TRUE(tables.FlowDirection(accepted).has_value());
  const auto later = t0 + kLearnedFlowIdleTimeout * 2;
  for (const FlowKey& idle : tables.IdleLearnedFlows(later, 100)) {
    EXPECT_NE(idle, held);
    EXPECT_NE(idle, accepted);
  }
  EXPECT_FALSE(tables.RemoveIdleLearnedFlow(held, later));
}

TEST(DirectionTables, IdleFlowsExpireInUseOrder) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables;
  tables.LearnFlow(Flow(1), kDirectionInbound, t0, NoEndpoint);
  tables.LearnFlow(Flow(2), kDirectionInbound, t0 + std::chrono::seconds(1), NoEndpoint);
  tables.LearnFlow(Flow(3), kDirectionInbound, t0 + std::chrono::seconds(2), NoEndpoint);
  // Sending a packet of flow 1 counts as use.
  ASSERT_TRUE(tables.UseFlow(Flow(1), t0 + std::chrono::seconds(3)).has_value());

  const auto cutoff = t0 + std::chrono::milliseconds(2500);
  EXPECT_EQ(tables.IdleLearnedFlows(cutoff, 10), (std::vector<FlowKey>{Flow(2), Flow(3)}));
  EXPECT_EQ(tables.IdleLearnedFlows(cutoff, 1), std::vector<FlowKey>{Flow(2)});
  // Flow 3 carries a packet between the sweep's two looks: it stays.
  tables.LearnFlow(Flow(3), kDirectionInbound, t0 + std::chrono::seconds(4), NoEndpoint);
  EXPECT_TRUE(tables.RemoveIdleLearnedFlow(Flow(2), cutoff));
  EXPECT_FALSE(tables.RemoveIdleLearnedFlow(Flow(3), cutoff));
  EXPECT_EQ(tables.FlowCount(), 2u);
}

TEST(DirectionTables, LearnedFlowsStayBoundedUnderRandomSourcePorts) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables;
  std::mt19937 random(9);
  std::uniform_int_distribution<int> port(1024, 65535);
  std::uniform_int_distribution<int> host(1, 250);
  // Slow enough that a full table's oldest flow has been idle for the timeout.
  const auto step = kLearnedFlowIdleTimeout / (kLearnedFlowLimit - 1000);
  FlowKey last;
  for (int i = 0; i < 100000; ++i) {
    last = FlowKey{kTransportUDP, base::MustParseAddr("100.100.0.53"), 53,
                   base::AddrFrom4({100, 64, 0, static_cast<std::uint8_t>(host(random))}),
                   static_cast<std::uint16_t>(port(random))};
    ASSERT_TRUE(tables.LearnFlow(last, kDirectionInbound, t0 + step * i, NoEndpoint));
    ASSERT_LE(tables.FlowCount(), kLearnedFlowLimit);
  }
  // Idle flows gave way: the newest flow is there to route its answer.
  EXPECT_EQ(tables.FlowDirection(last), kDirectionInbound);
  EXPECT_EQ(tables.LearnedFlowCount(), kLearnedFlowLimit);
}

TEST(DirectionTables, FullTableEvictsOnlyIdleFlowsTheStackLetGoOf) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables(/*learned_flow_limit=*/3);
  std::set<std::uint16_t> endpoints;  // remote ports of the flows the protocol stack holds
  const FlowEndpointHeld held = [&](const FlowKey& key) {
    return endpoints.contains(key.remote_port);
  };
  for (std::uint16_t port : {1, 2, 3})
    ASSERT_TRUE(tables.LearnFlow(Flow(port), kDirectionInbound, t0, held));

  // A flood while every flow is recent: the new flows are refused, the pending ones stay.
  for (std::uint16_t port = 10; port < 20; ++port) {
    EXPECT_FALSE(
        tables.LearnFlow(Flow(port), kDirectionInbound, t0 + std::chrono::seconds(1), held));
    EXPECT_FALSE(tables.FlowDirection(Flow(port)).has_value());
  }

  // Later flows 1 and 3 are idle, but the protocol stack still holds flow 1; flow 2 sent a
  // packet meanwhile. Only flow 3 may go.
  const auto later = t0 + kLearnedFlowIdleTimeout + std::chrono::seconds(1);
  ASSERT_TRUE(tables.UseFlow(Flow(2), later - std::chrono::seconds(1)).has_value());
  endpoints = {1};
  EXPECT_TRUE(tables.LearnFlow(Flow(4), kDirectionInbound, later, held));
  EXPECT_FALSE(tables.FlowDirection(Flow(3)).has_value());
  for (std::uint16_t port : {1, 2, 4}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(tables.FlowDirection(Flow(port)), kDirectionInbound);
  }
  // Flow 1 counted as used when it was found held: the table is full of recent flows again.
  EXPECT_FALSE(tables.LearnFlow(Flow(5), kDirectionInbound, later, held));

  // Once the protocol stack lets go of flow 1 and it is idle, it gives way too, oldest first.
  endpoints.clear();
  const auto last = later + kLearnedFlowIdleTimeout + std::chrono::seconds(1);
  EXPECT_TRUE(tables.LearnFlow(Flow(5), kDirectionInbound, last, held));
  EXPECT_FALSE(tables.FlowDirection(Flow(2)).has_value());
  EXPECT_TRUE(tables.LearnFlow(Flow(6), kDirectionInbound, last, held));
  EXPECT_FALSE(tables.FlowDirection(Flow(1)).has_value());
  EXPECT_EQ(tables.LearnedFlowCount(), 3u);
}

TEST(DirectionTables, DialFlowsAreNeverRefused) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables(/*learned_flow_limit=*/1);
  ASSERT_TRUE(tables.LearnFlow(Flow(1), kDirectionInbound, t0, NoEndpoint));
  tables.LearnDialFlow(Flow(2, kTransportTCP), kDirectionOutbound, t0);
  EXPECT_EQ(tables.FlowDirection(Flow(2, kTransportTCP)), kDirectionOutbound);
  EXPECT_EQ(tables.FlowDirection(Flow(1)), kDirectionInbound);
  // Past the limit, a packet's new flow waits for room as before.
  EXPECT_FALSE(tables.LearnFlow(Flow(3), kDirectionInbound, t0, NoEndpoint));
}

TEST(DirectionTables, InputPortsCountEveryListenerAndFlowOnAPort) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  const base::Addr local = base::MustParseAddr("100.64.0.5");
  const base::Addr remote = base::MustParseAddr("100.64.0.1");
  const SocketKey dns_udp{kTransportUDP, local, 53};
  const SocketKey dns_tcp{kTransportTCP, local, 53};
  const FlowKey query{kTransportUDP, local, 53, remote, 40000};
  const FlowKey dialled{kTransportTCP, local, 20001, remote, 443};
  DirectionTables tables(/*learned_flow_limit=*/1);
  const std::uint32_t udp53 = InputPortKey(kTransportUDP, 53);
  const std::uint32_t tcp53 = InputPortKey(kTransportTCP, 53);
  const std::uint32_t tcp20001 = InputPortKey(kTransportTCP, 20001);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::uint32_t> want;
    bool version_changes;
  };
  const Step steps[] = {
      {"udp listener", [&] { tables.RegisterListener(dns_udp, kMaskOutbound); }, {udp53}, true},
      {"same listener again",
       [&] { tables.RegisterListener(dns_udp, kMaskInbound); },
       {udp53},
       false},
      {"flow of the listener's port",
       [&] { tables.LearnFlow(query, kDirectionInbound, t0, NoEndpoint); },
       {udp53},
       false},
      {"tcp listener",
       [&] { tables.RegisterListener(dns_tcp, kMaskOutbound); },
       {tcp53, udp53},
       true},
      {"dial on a port of its own",
       [&] { tables.LearnDialFlow(dialled, kDirectionOutbound, t0); },
       {tcp53, tcp20001, udp53},
       true},
      {"udp listener gone, its flow stays",
       [&] { tables.UnregisterListener(dns_udp); },
       {tcp53, tcp20001, udp53},
       false},
      {"flow gone too", [&] { tables.UnregisterFlow(query); }, {tcp53, tcp20001}, true},
      {"unknown listener", [&] { tables.UnregisterListener(dns_udp); }, {tcp53, tcp20001}, false},
      {"dial retired", [&] { tables.RetireFlow(dialled); }, {tcp53, tcp20001}, false},
      {"retired dial swept", [&] { tables.RemoveRetiringFlow(dialled); }, {tcp53}, true},
      {"cleared", [&] { tables.Clear(); }, {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = tables.InputPortsVersion();
    step.change();
    EXPECT_EQ(tables.InputPorts(), step.want);
    EXPECT_EQ(tables.InputPortsVersion() != before, step.version_changes);
  }
}

TEST(DirectionTables, EvictedFlowsLeaveTheInputPorts) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DirectionTables tables(/*learned_flow_limit=*/1);
  FlowKey old_flow = Flow(1);
  old_flow.local_port = 5353;
  ASSERT_TRUE(tables.LearnFlow(old_flow, kDirectionInbound, t0, NoEndpoint));
  ASSERT_TRUE(
      tables.LearnFlow(Flow(2), kDirectionInbound, t0 + kLearnedFlowIdleTimeout * 2, NoEndpoint));
  EXPECT_EQ(tables.InputPorts(), std::vector<std::uint32_t>{InputPortKey(kTransportUDP, 53)});
}

TEST(DirectionTables, ClearEmptiesEverything) {
  DirectionTables tables;
  tables.RegisterListener(SocketKey{kTransportUDP, base::MustParseAddr("100.100.0.53"), 53},
                          kMaskOutbound);
  tables.RegisterHeldFlow(Flow(1), kDirectionOutbound);
  tables.RetireFlow(Flow(1));
  tables.LearnFlow(Flow(2), kDirectionInbound, Clock::now(), NoEndpoint);
  tables.Clear();
  EXPECT_FALSE(tables.HasInputEndpoints());
  EXPECT_FALSE(tables.HasRetiringFlows());
  EXPECT_FALSE(tables.HasLearnedFlows());
}

}  // namespace
}  // namespace cv::platstack
