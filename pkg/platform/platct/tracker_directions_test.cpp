// The two directions of one flow: a run of one direction does not hold up the other, and what
// both commit meanwhile (TCP state, counters, expiry) is what one packet at a time leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platct/packets_testing.h"
#include "pkg/platform/platct/tracker.h"

namespace cv::platct {
namespace directions_test {
namespace {

using std::chrono::seconds;
using testing::TCP;
using testing::TestPacket;

constexpr platpacket::TCPFlags S = platpacket::kTCPFlagSYN;
constexpr platpacket::TCPFlags A = platpacket::kTCPFlagACK;
constexpr platpacket::TCPFlags F = platpacket::kTCPFlagFIN;

constexpr std::string_view kA = "10.0.0.1";
constexpr std::string_view kB = "10.0.0.2";

// A bound against hanging when a fault makes a wait endless, not a speed goal.
constexpr auto kWatchdog = std::chrono::seconds(30);

const base::Time kStart = base::Time::FromUnix(1700000000, 0);

TestPacket Forward(platpacket::TCPFlags flags, const testing::Bytes& payload = {}) {
  return TCP(kA, 4000, kB, 80, flags, payload);
}

TestPacket Reply(platpacket::TCPFlags flags, const testing::Bytes& payload = {}) {
  return TCP(kB, 80, kA, 4000, flags, payload);
}

void Pass(Tracker& tracker, const TestPacket& packet, base::Time now) {
  Transaction txn;
  ASSERT_FALSE(tracker.BeginOriginal(*packet, now, txn));
  ASSERT_FALSE(txn.CommitInPlace(packet.size()));
}

// A TCP flow from kA to kB through its handshake: one packet each way counted, plus the ACK.
std::shared_ptr<Tracker> Established(const FlowTimeouts& timeouts) {
  auto tracker = NewTracker(timeouts);
  Pass(*tracker, Forward(S), kStart);
  Pass(*tracker, Reply(S | A), kStart);
  Pass(*tracker, Forward(A), kStart);
  return tracker;
}

FlowSnapshot TheFlow(Tracker& tracker, base::Time now) {
  const std::vector<FlowSnapshot> flows = tracker.Snapshot(now);
  EXPECT_EQ(flows.size(), 1u);
  return flows.empty() ? FlowSnapshot{} : flows.front();
}

TEST(TrackerDirectionsTest, OtherDirectionDuringAHeldRun) {
  const FlowTimeouts timeouts{.tcp_established = seconds(3600), .tcp_closing = seconds(120)};
  const base::Time run_at = kStart.Add(seconds(1));
  const base::Time other_at = kStart.Add(seconds(2));
  struct Case {
    std::string name;
    bool run_forward;  // the held run carries data from kA, else acknowledgements from kB
    TestPacket other;  // committed on another thread while the run is held
    // The other packet commits before the run is published; one that changes the TCP state
    // waits for the run instead.
    bool want_beside_run;
    std::string want_state;
    base::Time want_expires_at;
  };
  const Case cases[] = {
      {"reply ack beside forward data", true, Reply(A), true, "established",
       other_at.Add(timeouts.tcp_established)},
      {"forward data beside reply acks", false, Forward(A, {9, 9}), true, "established",
       other_at.Add(timeouts.tcp_established)},
      {"reply fin waits for forward data", true, Reply(F | A), false, "fin-wait",
       other_at.Add(timeouts.tcp_closing)},
      {"forward fin waits for reply acks", false, Forward(F | A), false, "fin-wait",
       other_at.Add(timeouts.tcp_closing)},
  };
  constexpr int kRun = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tracker = Established(timeouts);
    const TestPacket run_packet = c.run_forward ? Forward(A, {1, 2, 3, 4}) : Reply(A);
    Transaction run;
    run.HoldCommits();
    for (int i = 0; i < kRun; ++i) {
      ASSERT_FALSE(tracker->BeginOriginal(*run_packet, run_at, run));
      ASSERT_FALSE(run.CommitInPlace(run_packet.size()));
    }

    std::future<std::string> other = std::async(std::launch::async, [&]() -> std::string {
      Transaction txn;
      if (base::Error err = tracker->BeginOriginal(*c.other, other_at, txn)) return err.Message();
      if (base::Error err = txn.CommitInPlace(c.other.size())) return err.Message();
      return "";
    });
    if (c.want_beside_run) {
      EXPECT_EQ(other.wait_for(kWatchdog), std::future_status::ready)
          << "the other direction waited for the run";
    }
    run.Publish();
    EXPECT_EQ(other.get(), "");

    const FlowSnapshot flow = TheFlow(*tracker, other_at);
    const std::int64_t forward_size = c.run_forward ? run_packet.size() : c.other.size();
    const std::int64_t reply_size = c.run_forward ? c.other.size() : run_packet.size();
    const int forward_count = c.run_forward ? kRun : 1;
    const int reply_count = c.run_forward ? 1 : kRun;
    const TrafficSnapshot want_traffic{
        .forward_packets = 2 + static_cast<std::uint64_t>(forward_count),
        .forward_bytes = static_cast<std::uint64_t>(Forward(S).size() + Forward(A).size() +
                                                    forward_count * forward_size),
        .reverse_packets = 1 + static_cast<std::uint64_t>(reply_count),
        .reverse_bytes = static_cast<std::uint64_t>(Reply(S | A).size() + reply_count * reply_size),
    };
    EXPECT_EQ(flow.traffic, want_traffic);
    EXPECT_EQ(flow.tcp_state, c.want_state);
    EXPECT_EQ(flow.expires_at, c.want_expires_at);
  }
}

// Both directions at once from two threads in held runs, then a FIN from each side at once:
// every packet counted once and the flow closing, whichever side's FIN came first. Run under
// ThreadSanitizer.
TEST(TrackerDirectionsTest, BothDirectionsAtOnce) {
  constexpr int kRuns = 200;
  constexpr int kRunLength = 8;
  const base::Time now = kStart.Add(seconds(1));
  const auto tracker = Established(FlowTimeouts{});
  const TestPacket data = Forward(A, {1, 2, 3, 4, 5, 6, 7, 8});
  const TestPacket ack = Reply(A);
  const TestPacket forward_fin = Forward(F | A);
  const TestPacket reply_fin = Reply(F | A);

  const auto side = [&](const TestPacket& packet, const TestPacket& fin) {
    return [&] {
      Transaction run;
      run.HoldCommits();
      for (int i = 0; i < kRuns; ++i) {
        for (int j = 0; j < kRunLength; ++j) {
          ASSERT_FALSE(tracker->BeginOriginal(*packet, now, run));
          ASSERT_FALSE(run.CommitInPlace(packet.size()));
        }
        run.Publish();
      }
      ASSERT_FALSE(tracker->BeginOriginal(*fin, now, run));
      ASSERT_FALSE(run.CommitInPlace(fin.size()));
      run.Publish();
    };
  };
  std::thread sender(side(data, forward_fin));
  std::thread receiver(side(ack, reply_fin));
  sender.join();
  receiver.join();

  constexpr std::uint64_t kPerSide = kRuns * kRunLength;
  const FlowSnapshot flow = TheFlow(*tracker, now);
  const TrafficSnapshot want{
      .forward_packets = 2 + kPerSide + 1,
      .forward_bytes = static_cast<std::uint64_t>(Forward(S).size() + Forward(A).size() +
                                                  kPerSide * data.size() + forward_fin.size()),
      .reverse_packets = 1 + kPerSide + 1,
      .reverse_bytes = static_cast<std::uint64_t>(Reply(S | A).size() + kPerSide * ack.size() +
                                                  reply_fin.size()),
  };
  EXPECT_EQ(flow.traffic, want);
  EXPECT_EQ(flow.tcp_state, "closing");
  EXPECT_EQ(flow.expires_at, now.Add(FlowTimeouts{}.Normalized().tcp_closing));
}

}  // namespace
}  // namespace directions_test
}  // namespace cv::platct
