// Held runs: one transaction that holds its commits across a batch of mixed packets gives every
// packet the outcome it gets in a transaction of its own, and leaves the table as those do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platct/tracker.h"

namespace cv::platct {
namespace {

using std::chrono::seconds;
using testing::TestPacket;

constexpr platpacket::TCPFlags S = platpacket::kTCPFlagSYN;
constexpr platpacket::TCPFlags A = platpacket::kTCPFlagACK;
constexpr platpacket::TCPFlags F = platpacket::kTCPFlagFIN;
constexpr platpacket::TCPFlags R = platpacket::kTCPFlagRST;

constexpr std::string_view kA = "10.0.0.1";
constexpr std::string_view kB = "10.0.0.2";
constexpr std::string_view kC = "192.0.2.9";
constexpr std::string_view kWire = "100.64.0.1";  // kA's address after source NAT

const base::Time kStart = base::Time::FromUnix(1700000000, 0);

enum class Index { kOriginal, kWire };
enum class End { kCommit, kAbort };

struct Step {
  std::string name;
  TestPacket packet;
  Index index = Index::kOriginal;
  End end = End::kCommit;
  bool source_nat = false;  // a new flow committed with kA translated to kWire
  // What the begin gives: a status, or an error (status 0).
  Status want_status{};
  Direction want_direction = DirectionForward;
  bool want_tcp_closed = false;
};

struct Outcome {
  std::string error;
  Status status{};
  Direction direction{};
  bool tcp_closed = false;
  FlowID flow_id = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

WireMapping SourceNAT(const TestPacket& opening) {
  base::Result<Tuple> original = TupleFromPacket(*opening);
  EXPECT_TRUE(original.ok());
  Tuple wire = *original;
  wire.src = base::MustParseAddr(kWire);
  return WireMapping{wire, wire.Reverse()};
}

base::Error BeginInto(Tracker& tracker, const Step& step, base::Time now, Transaction& txn) {
  return step.index == Index::kWire ? tracker.BeginWire(*step.packet, now, txn)
                                    : tracker.BeginOriginal(*step.packet, now, txn);
}

// Runs the steps, each in the transaction that next() gives; the outcome of each begin.
template <class NextTransaction>
std::vector<Outcome> RunSteps(Tracker& tracker, const std::vector<Step>& steps, base::Time now,
                              NextTransaction next) {
  std::vector<Outcome> outcomes;
  for (const Step& step : steps) {
    Transaction& txn = next();
    Outcome outcome;
    if (base::Error err = BeginInto(tracker, step, now, txn)) {
      outcome.error = err.Message();
    } else {
      const Observation& seen = txn.Observation();
      outcome.status = seen.status;
      outcome.direction = seen.direction;
      outcome.tcp_closed = seen.tcp_closed;
      if (step.end == End::kAbort) {
        txn.Abort();
      } else {
        std::optional<WireMapping> mapping;
        if (step.source_nat) mapping = SourceNAT(step.packet);
        EXPECT_FALSE(txn.CommitInPlace(step.packet.size(), mapping)) << step.name;
        outcome.flow_id = txn.Observation().flow_id;
      }
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

std::vector<FlowSnapshot> SortedFlows(Tracker& tracker, base::Time now) {
  std::vector<FlowSnapshot> flows = tracker.Snapshot(now);
  std::sort(flows.begin(), flows.end(),
            [](const FlowSnapshot& a, const FlowSnapshot& b) { return a.id < b.id; });
  return flows;
}

std::vector<Step> MixedBatch() {
  using testing::Echo;
  using testing::ICMPError;
  using testing::TCP;
  using testing::UDP;
  std::vector<Step> steps;
  const auto add = [&steps](Step step) { steps.push_back(std::move(step)); };
  add({.name = "tcp opens", .packet = TCP(kA, 4000, kB, 80, S), .want_status = StatusNew});
  add({.name = "udp opens between tcp packets",
       .packet = UDP(kA, 5000, kB, 53),
       .want_status = StatusNew});
  add({.name = "tcp answer",
       .packet = TCP(kB, 80, kA, 4000, S | A),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "tcp established",
       .packet = TCP(kA, 4000, kB, 80, A),
       .want_status = StatusExisting});
  add({.name = "tcp data",
       .packet = TCP(kA, 4000, kB, 80, A, {1, 2, 3}),
       .want_status = StatusExisting});
  add({.name = "tcp data",
       .packet = TCP(kA, 4000, kB, 80, A, {4, 5}),
       .want_status = StatusExisting});
  add({.name = "tcp ack back",
       .packet = TCP(kB, 80, kA, 4000, A),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "tcp data the firewall drops",
       .packet = TCP(kA, 4000, kB, 80, A, {6}),
       .end = End::kAbort,
       .want_status = StatusExisting});
  add({.name = "tcp second open is refused", .packet = TCP(kA, 4000, kB, 80, S)});
  add({.name = "udp reply",
       .packet = UDP(kB, 53, kA, 5000),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "icmp error about the udp flow",
       .packet = ICMPError(kB, kA, 3, 3, UDP(kA, 5000, kB, 53).raw()),
       .want_status = StatusRelated,
       .want_direction = DirectionReply});
  add({.name = "udp again", .packet = UDP(kA, 5000, kB, 53), .want_status = StatusExisting});
  add({.name = "echo", .packet = Echo(kA, kB, 8, 7), .want_status = StatusNew});
  add({.name = "echo reply",
       .packet = Echo(kB, kA, 0, 7),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "unknown tcp segment is refused", .packet = TCP(kA, 4001, kB, 80, A)});
  add({.name = "translated udp opens",
       .packet = UDP(kA, 6000, kC, 123),
       .source_nat = true,
       .want_status = StatusNew});
  add({.name = "translated reply on the wire",
       .packet = UDP(kC, 123, kWire, 6000),
       .index = Index::kWire,
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "translated reply again",
       .packet = UDP(kC, 123, kWire, 6000),
       .index = Index::kWire,
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "untranslated tuple is not on the wire, refused",
       .packet = UDP(kC, 123, kA, 6000),
       .index = Index::kWire,
       .end = End::kAbort,
       .want_status = StatusNew});
  add({.name = "tcp closes",
       .packet = TCP(kA, 4000, kB, 80, F | A),
       .want_status = StatusExisting});
  add({.name = "tcp close answered",
       .packet = TCP(kB, 80, kA, 4000, F | A),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  add({.name = "tcp last ack",
       .packet = TCP(kA, 4000, kB, 80, A),
       .want_status = StatusExisting,
       .want_tcp_closed = true});
  add({.name = "tcp reset after close",
       .packet = TCP(kB, 80, kA, 4000, R),
       .want_status = StatusExisting,
       .want_direction = DirectionReply});
  return steps;
}

TEST(TrackerRunTest, HeldRunMatchesOneTransactionPerPacket) {
  const std::vector<Step> steps = MixedBatch();
  const base::Time now = kStart.Add(seconds(5));

  const auto single = NewTracker(FlowTimeouts{});
  Transaction own;
  const std::vector<Outcome> alone = RunSteps(*single, steps, now, [&]() -> Transaction& {
    own = Transaction();
    return own;
  });

  const auto batched = NewTracker(FlowTimeouts{});
  Transaction run;
  run.HoldCommits();
  const std::vector<Outcome> held =
      RunSteps(*batched, steps, now, [&]() -> Transaction& { return run; });
  run.Publish();

  ASSERT_EQ(alone.size(), steps.size());
  ASSERT_EQ(held.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    EXPECT_EQ(held[i], alone[i]);
    EXPECT_EQ(alone[i].status, step.want_status) << alone[i].error;
    EXPECT_EQ(alone[i].error.empty(), step.want_status != Status{});
    if (step.want_status == Status{}) continue;
    EXPECT_EQ(alone[i].direction, step.want_direction);
    EXPECT_EQ(alone[i].tcp_closed, step.want_tcp_closed);
  }

  testing::ExpectSameFlows(SortedFlows(*batched, now), SortedFlows(*single, now));
}

TEST(TrackerRunTest, HeldVersionsBecomeVisibleWhenTheRunIsPublished) {
  using testing::UDP;
  const auto tracker = NewTracker(FlowTimeouts{});
  const base::Time now = kStart;
  const TestPacket opening = UDP(kA, 5000, kB, 53);
  const TestPacket other = UDP(kA, 5001, kB, 53);
  Transaction txn;
  ASSERT_FALSE(tracker->BeginOriginal(*opening, now, txn));
  ASSERT_FALSE(txn.CommitInPlace(opening.size()));
  const FlowID flow = txn.Observation().flow_id;
  const auto forward_packets = [&] {
    std::optional<FlowLookup> found = tracker->LookupOriginal(*TupleFromPacket(*opening), now);
    return found ? found->flow.traffic.forward_packets : 0;
  };

  struct Case {
    std::string name;
    bool switch_flow;  // end the run by a begin for another flow rather than by Publish
  };
  const Case cases[] = {{"published", false}, {"another flow begun", true}};
  std::uint64_t published = forward_packets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction run;
    run.HoldCommits();
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(tracker->BeginOriginal(*opening, now, run));
      EXPECT_EQ(run.Observation().flow_id, flow);
      ASSERT_FALSE(run.CommitInPlace(opening.size()));
    }
    EXPECT_EQ(forward_packets(), published);
    if (c.switch_flow) {
      ASSERT_FALSE(tracker->BeginOriginal(*other, now, run));
      run.Abort();
    } else {
      run.Publish();
    }
    published += 3;
    EXPECT_EQ(forward_packets(), published);
    // The lease is free again: a transaction of its own begins on the flow.
    Transaction next;
    ASSERT_FALSE(tracker->BeginOriginal(*opening, now, next));
    next.Abort();
  }
}

TEST(TrackerRunTest, ExpiredFlowEndsTheRun) {
  using testing::UDP;
  struct Case {
    std::string name;
    int later_by_s;  // the second packet's time after the first
    Status want_status;
  };
  const Case cases[] = {
      {"live", 1, StatusExisting},
      {"expired", 3600, StatusNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tracker = NewTracker(FlowTimeouts{});
    const TestPacket packet = UDP(kA, 5000, kB, 53);
    Transaction opening;
    ASSERT_FALSE(tracker->BeginOriginal(*packet, kStart, opening));
    ASSERT_FALSE(opening.CommitInPlace(packet.size()));
    Transaction run;
    run.HoldCommits();
    ASSERT_FALSE(tracker->BeginOriginal(*packet, kStart, run));
    ASSERT_FALSE(run.CommitInPlace(packet.size()));
    ASSERT_FALSE(tracker->BeginOriginal(*packet, kStart.Add(seconds(c.later_by_s)), run));
    EXPECT_EQ(run.Observation().status, c.want_status);
    run.Abort();
    run.Publish();
  }
}

}  // namespace
}  // namespace cv::platct
