#include "pkg/platform/platct/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"

namespace cv::platct {
namespace {

namespace pb = platpacket::testing;
using std::chrono::seconds;
using testing::Bytes;
using testing::TestPacket;

constexpr platpacket::TCPFlags S = platpacket::kTCPFlagSYN;
constexpr platpacket::TCPFlags A = platpacket::kTCPFlagACK;

constexpr std::string_view kA = "10.0.0.1";
constexpr std::string_view kB = "10.0.0.2";

const base::Time kStart = base::Time::FromUnix(1700000000, 0);

base::Time At(int second) { return kStart.Add(seconds(second)); }

ConflictKind ConflictKindOf(const base::Error& err) {
  const ConflictError* conflict = err.As<ConflictError>();
  return conflict != nullptr ? conflict->kind : ConflictKind{};
}

Transaction MustBegin(Tracker& tracker, const TestPacket& packet, base::Time now) {
  base::Result<Transaction> txn = tracker.Begin(*packet, now);
  EXPECT_TRUE(txn.ok()) << txn.error().Message();
  return txn.ok() ? std::move(txn).value() : Transaction();
}

Observation MustCommit(Transaction& txn, std::int64_t length,
                       const std::optional<WireMapping>& mapping = {}) {
  base::Result<Observation> committed = txn.Commit(length, mapping);
  EXPECT_TRUE(committed.ok()) << committed.error().Message();
  return committed.ok() ? *committed : Observation{};
}

// Commits one packet in its own transaction.
Observation Pass(Tracker& tracker, const TestPacket& packet, base::Time now) {
  Transaction txn = MustBegin(tracker, packet, now);
  return MustCommit(txn, packet.size());
}

class Recorder {
 public:
  explicit Recorder(Tracker& tracker) {
    tracker.AddRemovalListener([this](const RemovedFlow& flow) { removed.push_back(flow); });
  }
  std::vector<RemovedFlow> removed;
};

TEST(TrackerTest, OpeningSYNCreatesTheFlowAtCommit) {
  auto tracker = NewTracker({});
  const TestPacket syn = testing::TCP(kA, 40000, kB, 443, S);
  Transaction txn = MustBegin(*tracker, syn, At(0));
  EXPECT_EQ(txn.Observation().status, StatusNew);
  EXPECT_EQ(txn.Observation().flow_id, 0u);
  EXPECT_EQ(txn.Observation().direction, DirectionForward);
  EXPECT_TRUE(tracker->Snapshot(At(0)).empty());

  const Observation committed = MustCommit(txn, syn.size());
  EXPECT_EQ(committed.flow_id, 1u);
  EXPECT_EQ(committed.generation, 1u);
  const Tuple forward = *TupleFromPacket(*syn);
  EXPECT_EQ(committed.forward_tuple(), forward);
  EXPECT_EQ(committed.wire_mapping(), (WireMapping{forward, forward.Reverse()}));
  EXPECT_FALSE(committed.Identity().translated);

  for (bool wire : {false, true}) {
    for (const auto& [tuple, direction] :
         {std::pair{forward, DirectionForward}, std::pair{forward.Reverse(), DirectionReply}}) {
      const std::optional<FlowLookup> found =
          wire ? tracker->LookupWire(tuple, At(1)) : tracker->LookupOriginal(tuple, At(1));
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->flow.id, 1u);
      EXPECT_EQ(found->direction, direction);
      EXPECT_EQ(found->flow.tcp_state, "syn-sent");
      EXPECT_EQ(found->flow.kind, KindTCP);
      EXPECT_EQ(found->flow.expires_at, At(30));
      EXPECT_EQ(found->flow.traffic, (TrafficSnapshot{.forward_packets = 1, .forward_bytes = 40}));
      EXPECT_TRUE(found->flow.forward_packet.transport.empty());
      EXPECT_EQ(found->flow.forward_packet.dst_port, 443);
    }
  }
  const std::optional<FlowSnapshot> by_id = tracker->Lookup(1, 1, At(1));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->reply_tuple, forward.Reverse());
  EXPECT_FALSE(tracker->Lookup(1, 2, At(1)).has_value());
}

TEST(TrackerTest, UpdatesBecomeVisibleOnlyAtCommit) {
  auto tracker = NewTracker({});
  Pass(*tracker, testing::TCP(kA, 40000, kB, 443, S), At(0));
  const TestPacket syn_ack = testing::TCP(kB, 443, kA, 40000, S | A);
  const Tuple forward = *TupleFromPacket(*testing::TCP(kA, 40000, kB, 443, S));

  Transaction aborted = MustBegin(*tracker, syn_ack, At(1));
  EXPECT_EQ(aborted.Observation().status, StatusExisting);
  EXPECT_EQ(aborted.Observation().direction, DirectionReply);
  aborted.Abort();
  aborted.Abort();
  EXPECT_EQ(tracker->LookupOriginal(forward, At(1))->flow.tcp_state, "syn-sent");

  Transaction txn = MustBegin(*tracker, syn_ack, At(2));
  EXPECT_EQ(tracker->LookupOriginal(forward, At(2))->flow.tcp_state, "syn-sent");
  const Observation committed = MustCommit(txn, -5);
  EXPECT_EQ(committed.flow_id, 1u);
  const FlowSnapshot flow = tracker->LookupOriginal(forward, At(2))->flow;
  EXPECT_EQ(flow.tcp_state, "syn-received");
  EXPECT_EQ(flow.traffic,
            (TrafficSnapshot{.forward_packets = 1, .forward_bytes = 40, .reverse_packets = 1}));

  base::Result<Observation> again = txn.Commit(10);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ConflictKindOf(again.error()), ConflictFlowChanged);
  EXPECT_FALSE(Transaction().Commit(1).ok());
}

void ExpectSameObservation(const Observation& got, const Observation& want) {
  EXPECT_EQ(got.flow_id, want.flow_id);
  EXPECT_EQ(got.generation, want.generation);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.direction, want.direction);
  EXPECT_EQ(got.forward_tuple(), want.forward_tuple());
  EXPECT_EQ(got.forward_packet().src, want.forward_packet().src);
  EXPECT_EQ(got.forward_packet().tcp_flags, want.forward_packet().tcp_flags);
  EXPECT_EQ(got.wire_mapping(), want.wire_mapping());
  EXPECT_EQ(got.tcp_closed, want.tcp_closed);
}

std::vector<FlowSnapshot> SnapshotByID(Tracker& tracker, base::Time now) {
  std::vector<FlowSnapshot> flows = tracker.Snapshot(now);
  std::sort(flows.begin(), flows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return flows;
}

// One transaction begun in place for every packet, whatever the previous packet left in it
// (a commit, an abort, a rejection, an open transaction), gives what a fresh one per packet gives.
TEST(TrackerTest, ATransactionBegunInPlaceMatchesAFreshOne) {
  constexpr platpacket::TCPFlags F = platpacket::kTCPFlagFIN;
  Tuple translated = *TupleFromPacket(*testing::UDP(kA, 5000, kB, 53));
  translated.src = base::MustParseAddr("100.64.0.1");
  translated.src_port = 22000;
  const WireMapping nat{translated, translated.Reverse()};
  enum End { kCommit, kAbort, kLeaveOpen };
  struct Step {
    std::string name;
    TestPacket packet;
    int at;
    End end = kCommit;
    bool wire = false;
    std::optional<WireMapping> mapping{};
  };
  const Step steps[] = {
      {"syn", testing::TCP(kA, 40000, kB, 443, S), 0},
      {"syn-ack", testing::TCP(kB, 443, kA, 40000, S | A), 1},
      {"ack", testing::TCP(kA, 40000, kB, 443, A), 1},
      {"fin from a", testing::TCP(kA, 40000, kB, 443, F | A), 2},
      {"fin from a again, aborted", testing::TCP(kA, 40000, kB, 443, F | A), 2, kAbort},
      {"fin from b", testing::TCP(kB, 443, kA, 40000, F | A), 2},
      {"last ack closes", testing::TCP(kA, 40000, kB, 443, A), 2},
      {"syn of b's flow after a close", testing::TCP(kB, 50000, kA, 22, S), 3},
      {"ack before its handshake", testing::TCP(kB, 50000, kA, 22, A), 3},
      {"syn-ack after a rejection", testing::TCP(kA, 22, kB, 50000, S | A), 3},
      {"ack, left open", testing::TCP(kB, 50000, kA, 22, A), 3, kLeaveOpen},
      {"ack after an open one", testing::TCP(kB, 50000, kA, 22, A), 3},
      {"fin from a on b's flow", testing::TCP(kA, 22, kB, 50000, F | A), 4},
      {"fin from a retransmitted", testing::TCP(kA, 22, kB, 50000, F | A), 4},
      {"translated udp", testing::UDP(kA, 5000, kB, 53), 5, kCommit, false, nat},
      {"reply on the wire", testing::UDP(kB, 53, "100.64.0.1", 22000), 6, kCommit, true},
      {"untranslated reply is new", testing::UDP(kB, 53, "100.64.0.1", 22000), 6, kAbort},
      {"udp after expiry", testing::UDP(kA, 5000, kB, 53), 30},
      {"echo request", testing::Echo(kA, kB, 8, 7), 30},
      {"echo reply", testing::Echo(kB, kA, 0, 7), 30},
      {"echo reply opens nothing", testing::Echo(kB, kA, 0, 8), 30},
  };
  auto fresh = NewTracker({.udp = seconds(10)});
  auto in_place = NewTracker({.udp = seconds(10)});
  Transaction txn;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const base::Time now = At(step.at);
    base::Result<Transaction> want =
        step.wire ? fresh->BeginWire(*step.packet, now) : fresh->BeginOriginal(*step.packet, now);
    const base::Error got = step.wire ? in_place->BeginWire(*step.packet, now, txn)
                                      : in_place->BeginOriginal(*step.packet, now, txn);
    ASSERT_EQ(got.ok(), want.ok()) << got.Message();
    if (!want.ok()) {
      EXPECT_EQ(got.Message(), want.error().Message());
      continue;
    }
    ExpectSameObservation(txn.Observation(), want->Observation());
    if (step.end != kCommit) {
      want->Abort();
      if (step.end == kAbort) txn.Abort();
      continue;
    }
    base::Result<Observation> want_commit = want->Commit(step.packet.size(), step.mapping);
    base::Result<Observation> got_commit = txn.Commit(step.packet.size(), step.mapping);
    ASSERT_EQ(got_commit.ok(), want_commit.ok());
    if (want_commit.ok()) ExpectSameObservation(*got_commit, *want_commit);
  }
  const std::vector<FlowSnapshot> want = SnapshotByID(*fresh, At(30));
  ASSERT_EQ(want.size(), 3u);  // the closed flow expired
  testing::ExpectSameFlows(SnapshotByID(*in_place, At(30)), want);
  EXPECT_EQ(want[0].tcp_state, "fin-wait");
}

TEST(TrackerTest, RacingNewFlowsConflictAtCommit) {
  auto tracker = NewTracker({});
  const TestPacket first = testing::UDP(kA, 5000, kB, 53);
  Transaction one = MustBegin(*tracker, first, At(0));
  Transaction two = MustBegin(*tracker, first, At(0));
  EXPECT_EQ(one.Observation().status, StatusNew);
  EXPECT_EQ(two.Observation().status, StatusNew);
  MustCommit(one, first.size());
  base::Result<Observation> lost = two.Commit(first.size());
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(base::Is(lost.error(), ErrTransactionConflict));
  EXPECT_EQ(ConflictKindOf(lost.error()), ConflictOriginalTupleInUse);
  EXPECT_EQ(lost.error().Message(), "connection-tracking transaction conflict: kind=2");
  // The loser begins again and joins the winner's flow.
  EXPECT_EQ(MustBegin(*tracker, first, At(0)).Observation().status, StatusExisting);

  const TestPacket to_itself = testing::UDP(kA, 7, kA, 7);
  Transaction self = MustBegin(*tracker, to_itself, At(0));
  base::Result<Observation> refused = self.Commit(1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ConflictKindOf(refused.error()), ConflictOriginalTupleInUse);
}

TEST(TrackerTest, CommitChecksTheMapping) {
  auto tracker = NewTracker({});
  const TestPacket packet = testing::UDP(kA, 5000, kB, 53);
  const Tuple forward = *TupleFromPacket(*packet);
  Tuple translated = forward;
  translated.src = base::MustParseAddr("100.64.0.1");
  translated.src_port = 22000;
  Tuple tcp = forward;
  tcp.kind = KindTCP;
  tcp.protocol = platpacket::kProtocolTCP;

  struct Case {
    std::string name;
    WireMapping mapping;
  };
  const Case bad[] = {
      {"reply not the reverse", {translated, translated}},
      {"another kind", {tcp, tcp.Reverse()}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    Transaction txn = MustBegin(*tracker, packet, At(0));
    base::Result<Observation> got = txn.Commit(1, c.mapping);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidTrackingState));
  }

  Transaction txn = MustBegin(*tracker, packet, At(0));
  const WireMapping mapping{translated, translated.Reverse()};
  EXPECT_EQ(MustCommit(txn, 1, mapping).wire_mapping(), mapping);

  // An existing flow's commit must carry its present mapping; a bad one releases the lease.
  Transaction existing = MustBegin(*tracker, packet, At(1));
  EXPECT_EQ(existing.Observation().wire_mapping(), mapping);
  base::Result<Observation> got = existing.Commit(1, WireMapping{forward, forward.Reverse()});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidTrackingState));
  Transaction next = MustBegin(*tracker, packet, At(2));
  MustCommit(next, 1, mapping);
}

TEST(TrackerTest, WireIndexFollowsTheTranslation) {
  auto tracker = NewTracker({});
  const TestPacket packet = testing::UDP(kA, 5000, kB, 53);
  const Tuple forward = *TupleFromPacket(*packet);
  Tuple translated = forward;
  translated.src = base::MustParseAddr("100.64.0.1");
  translated.src_port = 22000;
  Transaction txn = MustBegin(*tracker, packet, At(0));
  MustCommit(txn, 1, WireMapping{translated, translated.Reverse()});

  EXPECT_FALSE(tracker->TupleAvailable(forward, At(1)));
  EXPECT_TRUE(tracker->WireTupleAvailable(forward, At(1)));
  EXPECT_FALSE(tracker->WireTupleAvailable(translated.Reverse(), At(1)));
  EXPECT_FALSE(tracker->TupleAvailable(translated, At(1)));
  EXPECT_FALSE(tracker->LookupWire(forward, At(1)).has_value());

  // The peer's reply arrives addressed to the translated source.
  const TestPacket reply = testing::UDP(kB, 53, "100.64.0.1", 22000);
  base::Result<Transaction> wire = tracker->BeginWire(*reply, At(2));
  ASSERT_TRUE(wire.ok()) << wire.error().Message();
  EXPECT_EQ(wire->Observation().status, StatusExisting);
  EXPECT_EQ(wire->Observation().direction, DirectionReply);
  EXPECT_EQ(wire->Observation().forward_tuple(), forward);
  EXPECT_TRUE(wire->Observation().Identity().translated);
  wire->Abort();
  // In the original index the untranslated reply is the flow's, the translated one is new.
  EXPECT_EQ(MustBegin(*tracker, reply, At(2)).Observation().status, StatusNew);
}

TEST(TrackerTest, RelatedICMPErrors) {
  auto tracker = NewTracker({});
  const Bytes datagram = pb::IPv4(kA, kB, 17, pb::UDP(5000, 53, Bytes(20, 0)));
  Pass(*tracker, TestPacket(datagram), At(0));

  const TestPacket unreachable = testing::ICMPError(kB, kA, 3, 3, pb::Truncated(datagram, 28));
  Transaction txn = MustBegin(*tracker, unreachable, At(5));
  EXPECT_EQ(txn.Observation().status, StatusRelated);
  EXPECT_EQ(txn.Observation().direction, DirectionReply);
  EXPECT_EQ(txn.Observation().flow_id, 1u);
  MustCommit(txn, unreachable.size());
  const std::optional<FlowSnapshot> flow = tracker->Lookup(1, 1, At(5));
  EXPECT_EQ(flow->expires_at, At(65));
  EXPECT_EQ(flow->traffic.reverse_packets, 1u);

  struct Case {
    std::string name;
    TestPacket packet;
    const base::Error& want;
  };
  Case cases[] = {
      {"quotes an untracked flow",
       testing::ICMPError(kB, kA, 3, 3, pb::IPv4(kA, kB, 17, pb::UDP(5001, 53))),
       ErrInvalidTrackingState},
      {"quotes nothing trackable", testing::ICMPError(kB, kA, 3, 3, pb::Truncated(datagram, 22)),
       ErrUnsupportedTrackingProtocol},
      {"addressed elsewhere", testing::ICMPError(kA, kB, 3, 3, datagram),
       ErrUnsupportedTrackingProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Transaction> got = tracker->Begin(*c.packet, At(6));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
  }
}

TEST(TrackerTest, RejectedPacketsChangeNothing) {
  auto tracker = NewTracker({});
  const TestPacket syn = testing::TCP(kA, 40000, kB, 443, S);
  Pass(*tracker, syn, At(0));
  struct Case {
    std::string name;
    TestPacket packet;
    const base::Error& want;
  };
  Case cases[] = {
      {"ack before the handshake", testing::TCP(kA, 40000, kB, 443, A), ErrInvalidTrackingState},
      {"syn fin", testing::TCP(kA, 40000, kB, 443, S | platpacket::kTCPFlagFIN),
       ErrUnsupportedTrackingProtocol},
      {"stray ack opens nothing", testing::TCP(kA, 40001, kB, 443, A), ErrInvalidTrackingState},
      {"echo reply opens nothing", testing::Echo(kA, kB, 0, 1), ErrInvalidTrackingState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Transaction> got = tracker->Begin(*c.packet, At(1));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
  }
  const std::vector<FlowSnapshot> flows = tracker->Snapshot(At(1));
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].tcp_state, "syn-sent");
  EXPECT_EQ(flows[0].expires_at, At(30));
  // The lease was released: the flow still takes packets.
  Pass(*tracker, syn, At(2));
}

TEST(TrackerTest, ExpiredFlowIsReplacedByTheNextPacket) {
  auto tracker = NewTracker({.udp = seconds(10)});
  Recorder recorder(*tracker);
  const TestPacket packet = testing::UDP(kA, 5000, kB, 53);
  Pass(*tracker, packet, At(0));
  Pass(*tracker, packet, At(4));

  Transaction txn = MustBegin(*tracker, packet, At(14));
  ASSERT_EQ(recorder.removed.size(), 1u);
  EXPECT_EQ(recorder.removed[0].id, 1u);
  EXPECT_EQ(recorder.removed[0].traffic.forward_packets, 2u);
  EXPECT_EQ(recorder.removed[0].expires_at, At(14));
  EXPECT_EQ(txn.Observation().status, StatusNew);
  EXPECT_EQ(MustCommit(txn, 1).flow_id, 2u);
}

TEST(TrackerTest, SweepLookupsAndSnapshotRemoveExpiredFlows) {
  auto tracker = NewTracker({.udp = seconds(10)});
  Recorder recorder(*tracker);
  Pass(*tracker, testing::UDP(kA, 1, kB, 53), At(0));
  Pass(*tracker, testing::UDP(kA, 2, kB, 53), At(5));
  Pass(*tracker, testing::UDP(kA, 3, kB, 53), At(8));

  EXPECT_TRUE(tracker->Sweep(At(9)).empty());
  const std::vector<RemovedFlow> swept = tracker->Sweep(At(10));
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].id, 1u);

  const Tuple second = *TupleFromPacket(*testing::UDP(kA, 2, kB, 53));
  EXPECT_FALSE(tracker->LookupOriginal(second, At(15)).has_value());
  EXPECT_EQ(tracker->Snapshot(At(18)).size(), 0u);
  ASSERT_EQ(recorder.removed.size(), 3u);
  EXPECT_EQ(recorder.removed[1].id, 2u);
  EXPECT_EQ(recorder.removed[2].id, 3u);

  Pass(*tracker, testing::UDP(kA, 4, kB, 53), At(20));
  const Tuple fourth = *TupleFromPacket(*testing::UDP(kA, 4, kB, 53));
  EXPECT_FALSE(tracker->TupleAvailable(fourth, At(29)));
  EXPECT_TRUE(tracker->TupleAvailable(fourth, At(30)));
  EXPECT_FALSE(tracker->Lookup(4, 4, At(30)).has_value());
  EXPECT_EQ(recorder.removed.size(), 4u);
}

TEST(TrackerTest, RemoveRemoveIfAndFlush) {
  auto tracker = NewTracker({});
  Recorder recorder(*tracker);
  for (std::uint16_t port = 1; port <= 4; ++port)
    Pass(*tracker, testing::UDP(kA, port, kB, 53), At(0));

  EXPECT_TRUE(tracker->RemoveIf([](const FlowSnapshot&) { return false; }).empty());
  EXPECT_TRUE(tracker->RemoveIf(nullptr).empty());
  EXPECT_TRUE(recorder.removed.empty());

  EXPECT_FALSE(tracker->Remove(1, 2));
  EXPECT_TRUE(tracker->Remove(1, 1));
  EXPECT_FALSE(tracker->Remove(1, 1));
  const std::vector<RemovedFlow> odd =
      tracker->RemoveIf([](const FlowSnapshot& flow) { return flow.forward_tuple.src_port == 3; });
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].id, 3u);
  EXPECT_EQ(tracker->Flush().size(), 2u);
  EXPECT_EQ(recorder.removed.size(), 4u);
  EXPECT_TRUE(tracker->Snapshot(At(0)).empty());
}

TEST(TrackerTest, ListenersMayCallTheTracker) {
  auto tracker = NewTracker({});
  tracker->AddRemovalListener(nullptr);
  std::size_t seen_live = 99;
  tracker->AddRemovalListener(
      [&](const RemovedFlow&) { seen_live = tracker->Snapshot(At(0)).size(); });
  Pass(*tracker, testing::UDP(kA, 1, kB, 53), At(0));
  Pass(*tracker, testing::UDP(kA, 2, kB, 53), At(0));
  EXPECT_TRUE(tracker->Remove(1, 1));
  EXPECT_EQ(seen_live, 1u);
}

TEST(TrackerTest, EvictsTheFlowsIdleLongestBeyondTheCap) {
  auto tracker = NewTracker({}, 3);
  Recorder recorder(*tracker);
  const TestPacket one = testing::UDP(kA, 1, kB, 53);
  Pass(*tracker, one, At(0));
  Pass(*tracker, testing::UDP(kA, 2, kB, 53), At(1));
  Pass(*tracker, testing::UDP(kA, 3, kB, 53), At(2));
  Pass(*tracker, one, At(3));  // flow 1 is now the most recently used

  Pass(*tracker, testing::UDP(kA, 4, kB, 53), At(4));
  ASSERT_EQ(recorder.removed.size(), 1u);
  EXPECT_EQ(recorder.removed[0].id, 2u);

  // A flow with an open transaction is not idle: the next one goes instead.
  Transaction open = MustBegin(*tracker, testing::UDP(kA, 3, kB, 53), At(5));
  Pass(*tracker, testing::UDP(kA, 5, kB, 53), At(5));
  ASSERT_EQ(recorder.removed.size(), 2u);
  EXPECT_EQ(recorder.removed[1].id, 1u);
  MustCommit(open, 1);

  std::vector<FlowID> live;
  for (const FlowSnapshot& flow : tracker->Snapshot(At(6))) live.push_back(flow.id);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<FlowID>{3, 4, 5}));
}

// A full table gives up, in this order: an expired flow, a flow that never saw a reply, the flow
// idle longest of the source with the most flows. Each case fills a table of 4 and opens one
// more flow; exactly the wanted flow goes.
TEST(TrackerTest, EvictionOrderAtTheCap) {
  enum FlowKind { kUDP, kEcho };
  struct Flow {
    std::string_view source;
    std::uint16_t port;  // the echo identifier for kEcho
    bool replied;
    int at;
    FlowKind kind = kUDP;
  };
  struct Case {
    std::string name;
    std::vector<Flow> flows;  // in order; a flow named again is used again
    Flow next;
    Flow want_evicted;
  };
  constexpr std::string_view kC = "10.0.0.3";
  constexpr std::string_view kServer = "10.9.0.1";
  const Case cases[] = {
      {"expired first, even when other flows are idle longer",
       {{kB, 1, false, 0}, {kB, 2, false, 1}, {kB, 3, false, 2}, {kA, 7, true, 50, kEcho}},
       {kC, 1, false, 70},
       {kA, 7, true, 50, kEcho}},
      {"then a flow without a reply, before the busiest source's flows",
       {{kA, 1, true, 0}, {kA, 2, true, 1}, {kA, 3, true, 2}, {kB, 1, false, 3}},
       {kA, 4, false, 4},
       {kB, 1, false, 3}},
      {"then the busiest source's flow idle longest, not another source's older flow",
       {{kB, 1, true, 0}, {kA, 1, true, 1}, {kA, 2, true, 2}, {kA, 3, true, 3}, {kA, 1, false, 4}},
       {kC, 1, false, 5},
       {kA, 2, true, 2}},
      {"a source that fills the table gives up its own flows",
       {{kA, 1, true, 0}, {kB, 1, true, 1}, {kB, 2, true, 2}, {kB, 3, true, 3}},
       {kB, 4, true, 4},
       {kB, 1, true, 1}},
  };
  const auto open = [&](Tracker& tracker, const Flow& flow) {
    if (flow.kind == kEcho) {
      Pass(tracker, testing::Echo(flow.source, kServer, 8, flow.port), At(flow.at));
      if (flow.replied)
        Pass(tracker, testing::Echo(kServer, flow.source, 0, flow.port), At(flow.at));
      return;
    }
    Pass(tracker, testing::UDP(flow.source, flow.port, kServer, 53), At(flow.at));
    if (flow.replied) Pass(tracker, testing::UDP(kServer, 53, flow.source, flow.port), At(flow.at));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = NewTracker({.udp = seconds(100), .icmp_echo = seconds(10)}, 4);
    Recorder recorder(*tracker);
    for (const Flow& flow : c.flows) open(*tracker, flow);
    ASSERT_TRUE(recorder.removed.empty());
    open(*tracker, c.next);
    ASSERT_EQ(recorder.removed.size(), 1u);
    const Tuple& evicted = recorder.removed[0].forward_tuple;
    EXPECT_EQ(evicted.src.String(), c.want_evicted.source);
    EXPECT_EQ(c.want_evicted.kind == kEcho ? evicted.icmp_id : evicted.src_port,
              c.want_evicted.port);
  }
}

// One source opening many single-packet flows, answered or not, must not push out another
// source's established TCP connection: its next segment still belongs to the flow.
TEST(TrackerTest, AFloodOfNewFlowsKeepsAnotherSourcesConnection) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered flood" : "single packets");
    auto tracker = NewTracker({}, 8);
    Pass(*tracker, testing::TCP(kA, 40000, kB, 443, S), At(0));
    Pass(*tracker, testing::TCP(kB, 443, kA, 40000, S | A), At(0));
    Pass(*tracker, testing::TCP(kA, 40000, kB, 443, A), At(0));
    for (std::uint16_t port = 1; port <= 100; ++port) {
      Pass(*tracker, testing::UDP("10.0.0.9", port, kB, 53), At(1));
      if (answered) Pass(*tracker, testing::UDP(kB, 53, "10.0.0.9", port), At(1));
    }
    EXPECT_EQ(tracker->Snapshot(At(2)).size(), 8u);
    Transaction next = MustBegin(*tracker, testing::TCP(kA, 40000, kB, 443, A), At(2));
    EXPECT_EQ(next.Observation().status, StatusExisting);
    EXPECT_EQ(MustCommit(next, 40).flow_id, 1u);
  }
}

// While the busiest source's flows are all in transactions, a new flow evicts nothing of a
// source under its fair share: the table holds one flow more for that moment.
TEST(TrackerTest, EvictionPassesOverFlowsInTransactions) {
  auto tracker = NewTracker({}, 4);
  Recorder recorder(*tracker);
  Pass(*tracker, testing::UDP(kB, 1, kA, 53), At(0));
  Pass(*tracker, testing::UDP(kA, 53, kB, 1), At(0));
  for (std::uint16_t port = 1; port <= 3; ++port) {
    Pass(*tracker, testing::UDP(kA, port, kB, 53), At(1));
    Pass(*tracker, testing::UDP(kB, 53, kA, port), At(1));
  }
  std::vector<Transaction> open;
  for (std::uint16_t port = 1; port <= 3; ++port) {
    open.push_back(MustBegin(*tracker, testing::UDP(kA, port, kB, 53), At(2)));
  }
  Pass(*tracker, testing::UDP("10.0.0.3", 1, kB, 53), At(2));
  Pass(*tracker, testing::UDP(kB, 53, "10.0.0.3", 1), At(2));
  EXPECT_TRUE(recorder.removed.empty());
  EXPECT_EQ(tracker->Snapshot(At(2)).size(), 5u);

  for (Transaction& txn : open) MustCommit(txn, 1);
  Pass(*tracker, testing::UDP("10.0.0.3", 2, kB, 53), At(3));
  ASSERT_EQ(recorder.removed.size(), 2u);
  for (const RemovedFlow& flow : recorder.removed) {
    EXPECT_EQ(flow.forward_tuple.src.String(), kA);
  }
}

TEST(TrackerTest, DestroyingAnOpenTransactionReleasesItsLease) {
  auto tracker = NewTracker({});
  const TestPacket packet = testing::UDP(kA, 1, kB, 53);
  Pass(*tracker, packet, At(0));
  {
    Transaction open = MustBegin(*tracker, packet, At(1));
    Transaction moved = std::move(open);
    EXPECT_FALSE(open.Commit(1).ok());
  }
  EXPECT_EQ(Pass(*tracker, packet, At(2)).flow_id, 1u);
}

TEST(TrackerTest, AnObservationOutlivesItsTransactionAndFlow) {
  EXPECT_EQ(Transaction().Observation().forward_tuple(), Tuple{});
  EXPECT_EQ(Transaction().Observation().wire_mapping(), WireMapping{});
  auto tracker = NewTracker({});
  const TestPacket packet = testing::UDP(kA, 1, kB, 53);
  const Tuple forward = *TupleFromPacket(*packet);
  Pass(*tracker, packet, At(0));
  Observation existing = Pass(*tracker, packet, At(1));
  EXPECT_EQ(tracker->Flush().size(), 1u);
  EXPECT_EQ(existing.forward_tuple(), forward);
  EXPECT_EQ(existing.forward_packet().src, forward.src);
  EXPECT_EQ(existing.wire_mapping(), (WireMapping{forward, forward.Reverse()}));
}

TEST(TrackerTest, RemoveWaitsForTheLease) {
  auto tracker = NewTracker({});
  const TestPacket packet = testing::UDP(kA, 1, kB, 53);
  const Tuple tuple = *TupleFromPacket(*packet);
  Pass(*tracker, packet, At(0));

  Transaction open = MustBegin(*tracker, packet, At(1));
  std::atomic<bool> removed{false};
  std::thread remover([&] { removed = tracker->Remove(1, 1); });
  // Once the remover has claimed the flow, lookups no longer report it.
  while (tracker->LookupOriginal(tuple, At(1)).has_value()) std::this_thread::yield();
  base::Result<Transaction> third = tracker->Begin(*packet, At(1));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(ConflictKindOf(third.error()), ConflictFlowChanged);
  EXPECT_FALSE(removed.load());

  MustCommit(open, 1);
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_TRUE(tracker->Snapshot(At(1)).empty());
}

TEST(TrackerTest, MaximumTimeout) {
  EXPECT_EQ(NewTracker({})->MaximumTimeout(), std::chrono::hours(1));
  EXPECT_EQ(NewTracker({.udp = std::chrono::hours(3)})->MaximumTimeout(), std::chrono::hours(3));
}

}  // namespace
}  // namespace cv::platct
