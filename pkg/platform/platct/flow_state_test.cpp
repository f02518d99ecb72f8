#include "pkg/platform/platct/flow_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/packets_testing.h"

namespace cv::platct {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TestPacket;

constexpr platpacket::TCPFlags F = platpacket::kTCPFlagFIN;
constexpr platpacket::TCPFlags S = platpacket::kTCPFlagSYN;
constexpr platpacket::TCPFlags R = platpacket::kTCPFlagRST;
constexpr platpacket::TCPFlags A = platpacket::kTCPFlagACK;
constexpr platpacket::TCPFlags P = platpacket::kTCPFlagPSH;

const base::Time kStart = base::Time::FromUnix(1700000000, 0);
const FlowTimeouts kTimeouts = FlowTimeouts{}.Normalized();

TEST(FlowTimeoutsTest, NormalizedAndMaximum) {
  const FlowTimeouts normalized = FlowTimeouts{.udp = -seconds(5)}.Normalized();
  EXPECT_EQ(normalized.tcp_handshake, seconds(30));
  EXPECT_EQ(normalized.tcp_established, hours(1));
  EXPECT_EQ(normalized.tcp_closing, minutes(2));
  EXPECT_EQ(normalized.tcp_closed, seconds(10));
  EXPECT_EQ(normalized.udp, seconds(60));
  EXPECT_EQ(normalized.icmp_echo, seconds(30));
  EXPECT_EQ(normalized.numeric, seconds(30));
  EXPECT_EQ(FlowTimeouts{}.Maximum(), hours(1));
  EXPECT_EQ(FlowTimeouts{.numeric = hours(2)}.Maximum(), hours(2));
  EXPECT_EQ(FlowTimeouts{.udp = seconds(5)}.Normalized().udp, seconds(5));
}

TEST(FlowStateTest, NewFlowTuple) {
  struct Case {
    std::string name;
    TestPacket packet;
    const base::Error* want_error;  // null: admitted
  };
  Case cases[] = {
      {"tcp syn", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, S), nullptr},
      {"tcp syn with data", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, S, {1}), nullptr},
      {"tcp syn-ack", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, S | A), &ErrInvalidTrackingState},
      {"tcp ack", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, A), &ErrInvalidTrackingState},
      {"tcp syn fin", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, S | F),
       &ErrUnsupportedTrackingProtocol},
      {"tcp fin rst", testing::TCP("10.0.0.1", 1, "10.0.0.2", 2, F | R),
       &ErrUnsupportedTrackingProtocol},
      {"udp", testing::UDP("10.0.0.1", 1, "10.0.0.2", 2), nullptr},
      {"echo request", testing::Echo("10.0.0.1", "10.0.0.2", 8, 1), nullptr},
      {"echo reply", testing::Echo("10.0.0.1", "10.0.0.2", 0, 1), &ErrInvalidTrackingState},
      {"gre", TestPacket(platpacket::testing::IPv4("10.0.0.1", "10.0.0.2", 47, {})), nullptr},
      {"later fragment",
       TestPacket(platpacket::testing::IPv4("10.0.0.1", "10.0.0.2", 47, testing::Bytes(8, 0),
                                            {.fragment = 1})),
       &ErrUnsupportedTrackingProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Tuple> got = NewFlowTuple(*c.packet);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.want_error)) << got.error().Message();
    }
  }
}

// A flow opened by the packet, as the tracker creates it.
FlowState OpenFlow(const TestPacket& opening) {
  auto identity = std::make_shared<FlowIdentity>();
  identity->forward_tuple = *TupleFromPacket(*opening);
  identity->reply_tuple = identity->forward_tuple.Reverse();
  FlowState flow{.identity = identity};
  if (identity->forward_tuple.kind == KindTCP) flow.tcp_state = TCPStateSynSent;
  Refresh(flow, kStart, kTimeouts);
  return flow;
}

struct Step {
  Direction direction;
  platpacket::TCPFlags flags;
  bool data = false;
  TCPState want_state = TCPStateNone;  // when accepted
  bool want_closed = false;
  const base::Error* want_error = nullptr;
};

constexpr Direction kFwd = DirectionForward;
constexpr Direction kRep = DirectionReply;

TEST(FlowStateTest, TCPMachine) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Step syn_ack{kRep, S | A, false, TCPStateSynReceived};
  const Step ack{kFwd, A, false, TCPStateEstablished};
  const Step fin_fwd{kFwd, F | A, false, TCPStateFinWait};
  const Step fin_rep{kRep, F | A, false, TCPStateClosing};
  const Step last_ack{kFwd, A, false, TCPStateClosed, true};
  const Case cases[] = {
      {"handshake", {syn_ack, ack}},
      {"retransmitted syn", {{kFwd, S, false, TCPStateSynSent}, syn_ack}},
      {"syn-ack forward is rejected", {{kFwd, S | A, false, {}, false, &ErrInvalidTrackingState}}},
      {"ack before syn-ack is rejected", {{kFwd, A, false, {}, false, &ErrInvalidTrackingState}}},
      {"data ack completes the handshake", {syn_ack, {kFwd, A | P, true, TCPStateEstablished}}},
      {"retransmissions in syn-received",
       {syn_ack,
        {kFwd, S, false, TCPStateSynReceived},
        {kRep, S | A, false, TCPStateSynReceived},
        {kRep, A, false, {}, false, &ErrInvalidTrackingState}}},
      {"orderly close", {syn_ack, ack, fin_fwd, fin_rep, last_ack}},
      {"half-open side keeps sending",
       {syn_ack,
        ack,
        fin_fwd,
        {kRep, A | P, true, TCPStateFinWait},
        {kFwd, F | A, false, TCPStateFinWait},
        {kRep, S, false, {}, false, &ErrInvalidTrackingState},
        fin_rep}},
      {"closing rejects data and syn, keeps fin",
       {syn_ack,
        ack,
        fin_fwd,
        fin_rep,
        {kFwd, A, true, {}, false, &ErrInvalidTrackingState},
        {kFwd, S, false, {}, false, &ErrInvalidTrackingState},
        {kRep, F | A, false, TCPStateClosing},
        last_ack}},
      {"closed tolerates acks and rsts only",
       {syn_ack,
        ack,
        fin_fwd,
        fin_rep,
        last_ack,
        {kRep, A, false, TCPStateClosed},
        {kRep, R, false, TCPStateClosed},
        {kFwd, S, false, {}, false, &ErrInvalidTrackingState},
        {kFwd, A, true, {}, false, &ErrInvalidTrackingState},
        {kFwd, 0, false, {}, false, &ErrInvalidTrackingState}}},
      {"rst in established closes at once",
       {syn_ack,
        ack,
        {kRep, R | A, false, TCPStateClosed, true},
        {kFwd, R, false, TCPStateClosed}}},
      {"rst in syn-sent", {{kRep, R | A, false, TCPStateClosed, true}}},
      {"syn in established is rejected",
       {syn_ack, ack, {kFwd, S, false, {}, false, &ErrInvalidTrackingState}}},
      {"syn fin inside a flow",
       {syn_ack, ack, {kFwd, S | F, false, {}, false, &ErrUnsupportedTrackingProtocol}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowState flow = OpenFlow(testing::TCP("10.0.0.1", 1000, "10.0.0.2", 80, S));
    base::Time now = kStart;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      now = now.Add(seconds(1));
      const bool forward = step.direction == kFwd;
      const TestPacket packet = testing::TCP(
          forward ? "10.0.0.1" : "10.0.0.2", forward ? 1000 : 80, forward ? "10.0.0.2" : "10.0.0.1",
          forward ? 80 : 1000, step.flags, step.data ? testing::Bytes{1} : testing::Bytes{});
      const FlowState before = flow;
      base::Result<bool> got = AdvanceExisting(flow, step.direction, now, *packet, kTimeouts);
      if (step.want_error != nullptr) {
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(base::Is(got.error(), *step.want_error)) << got.error().Message();
        EXPECT_EQ(flow.tcp_state, before.tcp_state);
        EXPECT_EQ(flow.tcp_fins, before.tcp_fins);
        EXPECT_EQ(flow.expires_at, before.expires_at);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, step.want_closed);
      EXPECT_EQ(String(flow.tcp_state), String(step.want_state));
      const base::Duration timeout =
          step.want_state == TCPStateEstablished                                     ? hours(1)
          : step.want_state == TCPStateClosed                                        ? seconds(10)
          : step.want_state == TCPStateFinWait || step.want_state == TCPStateClosing ? minutes(2)
                                                                                     : seconds(30);
      EXPECT_EQ(flow.expires_at, now.Add(timeout));
    }
  }
}

TEST(FlowStateTest, TCPFlowRejectsAPacketWithoutTCPHeader) {
  FlowState flow = OpenFlow(testing::TCP("10.0.0.1", 1000, "10.0.0.2", 80, S));
  base::Result<bool> got = AdvanceExisting(
      flow, kRep, kStart, *testing::UDP("10.0.0.2", 80, "10.0.0.1", 1000), kTimeouts);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrUnsupportedTrackingProtocol));
}

TEST(FlowStateTest, EchoAndStatelessKinds) {
  const base::Time later = kStart.Add(seconds(7));
  FlowState echo = OpenFlow(testing::Echo("10.0.0.1", "10.0.0.2", 8, 3));
  EXPECT_EQ(echo.expires_at, kStart.Add(seconds(30)));
  EXPECT_TRUE(
      AdvanceExisting(echo, kFwd, later, *testing::Echo("10.0.0.1", "10.0.0.2", 8, 3), kTimeouts)
          .ok());
  EXPECT_EQ(echo.expires_at, later.Add(seconds(30)));
  EXPECT_TRUE(
      AdvanceExisting(echo, kRep, later, *testing::Echo("10.0.0.2", "10.0.0.1", 0, 3), kTimeouts)
          .ok());
  for (auto [direction, type] : {std::pair{kFwd, 0}, std::pair{kRep, 8}}) {
    base::Result<bool> got = AdvanceExisting(
        echo, direction, later.Add(seconds(1)),
        *testing::Echo("10.0.0.1", "10.0.0.2", static_cast<std::uint8_t>(type), 3), kTimeouts);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidTrackingState));
    EXPECT_EQ(echo.expires_at, later.Add(seconds(30)));
  }

  FlowState udp = OpenFlow(testing::UDP("10.0.0.1", 1, "10.0.0.2", 2));
  EXPECT_EQ(udp.expires_at, kStart.Add(seconds(60)));
  EXPECT_TRUE(
      AdvanceExisting(udp, kRep, later, *testing::UDP("10.0.0.2", 2, "10.0.0.1", 1), kTimeouts)
          .ok());
  EXPECT_EQ(udp.expires_at, later.Add(seconds(60)));

  FlowState gre = OpenFlow(TestPacket(platpacket::testing::IPv4("10.0.0.1", "10.0.0.2", 47, {})));
  EXPECT_EQ(gre.expires_at, kStart.Add(seconds(30)));
}

TEST(FlowStateTest, StateText) {
  EXPECT_EQ(String(TCPStateNone), "");
  EXPECT_EQ(String(TCPStateSynSent), "syn-sent");
  EXPECT_EQ(String(TCPStateSynReceived), "syn-received");
  EXPECT_EQ(String(TCPStateEstablished), "established");
  EXPECT_EQ(String(TCPStateFinWait), "fin-wait");
  EXPECT_EQ(String(TCPStateClosing), "closing");
  EXPECT_EQ(String(TCPStateClosed), "closed");
  EXPECT_EQ(String(static_cast<TCPState>(7)), "");
}

}  // namespace
}  // namespace cv::platct
