#include "wireguard/device/latency_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wireguard/device/control_test_util.h"

namespace cv::wireguard::device {
namespace {

using control_testing::CapturedLog;
using control_testing::ManualTimers;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;

struct Sent {
  std::uint32_t type;
  std::uint64_t token;
};

// A peer on a manual clock whose sends are recorded and answered with send_result.
class FakeHost final : public LatencyProbeHost {
 public:
  explicit FakeHost(LatencyProbe& probe) {
    timers.SetHandler(Id(LatencyTimer::kPeriodic),
                      [this, &probe] { probe.ExpiredLatencyProbePeriodic(*this); });
    timers.SetHandler(Id(LatencyTimer::kRetry),
                      [this, &probe] { probe.ExpiredLatencyProbeRetry(*this); });
    timers.SetHandler(Id(LatencyTimer::kTimeout),
                      [this, &probe] { probe.ExpiredLatencyProbeTimeout(*this); });
  }

  bool Running() const override { return running; }
  bool LinkUp() const override { return link_up; }
  std::uint64_t NextProbeToken() override { return ++seq; }
  ControlSendResult SendControl(std::uint32_t type,
                                std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mu);
    sent.push_back({type, DecodeProbeToken(payload).value()});
    return send_result;
  }
  void ArmTimer(LatencyTimer timer, Clock::duration delay) override {
    timers.Arm(Id(timer), delay);
  }
  void DisarmTimer(LatencyTimer timer) override { timers.Disarm(Id(timer)); }
  Clock::time_point Now() const override { return timers.Now(); }
  std::int64_t UnixNanos() const override { return 1234; }
  const Logger& Log() const override { return log.logger(); }
  std::string_view PeerName() const override { return "peer(AAAA…BBBB)"; }

  std::optional<Clock::duration> Left(LatencyTimer timer) const { return timers.Left(Id(timer)); }
  std::vector<Sent> Sends() {
    std::lock_guard lock(mu);
    return sent;
  }
  static int Id(LatencyTimer timer) { return static_cast<int>(timer); }

  std::atomic<bool> running{true};
  std::atomic<bool> link_up{true};
  std::atomic<std::uint64_t> seq{0};
  ControlSendResult send_result{true, {}};
  ManualTimers timers;
  CapturedLog log;
  std::mutex mu;
  std::vector<Sent> sent;
};

MATCHER_P2(IsSent, type, token, "") { return arg.type == type && arg.token == token; }

class LatencyProbeTest : public ::testing::Test {
 protected:
  LatencyProbe probe;
  FakeHost host{probe};
};

TEST_F(LatencyProbeTest, AckStoresHalfTheRoundTrip) {
  EXPECT_FALSE(probe.Latency().has_value());
  ASSERT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  EXPECT_THAT(host.Sends(), ElementsAre(IsSent(kMessageProbeType, 1u)));
  EXPECT_EQ(host.Left(LatencyTimer::kTimeout), kLatencyProbeTimeout);

  host.timers.Advance(milliseconds(80));
  probe.HandleLatencyAck(host, 1);

  EXPECT_EQ(probe.Latency(), milliseconds(40));
  EXPECT_EQ(probe.LatencyAtUnixNanos(), 1234);
  EXPECT_FALSE(host.Left(LatencyTimer::kTimeout).has_value());
  // A duplicate of the same acknowledgement finds no probe in flight.
  host.timers.Advance(milliseconds(80));
  probe.HandleLatencyAck(host, 1);
  EXPECT_EQ(probe.Latency(), milliseconds(40));
}

TEST_F(LatencyProbeTest, SecondTriggerWaitsAndLeavesWhenTheFirstEnds) {
  ASSERT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  EXPECT_EQ(host.Sends().size(), 1u);

  probe.HandleLatencyAck(host, 1);
  EXPECT_THAT(host.Sends(),
              ElementsAre(IsSent(kMessageProbeType, 1u), IsSent(kMessageProbeType, 2u)));
  // Nothing is pending any more: the second probe's ack sends nothing further.
  probe.HandleLatencyAck(host, 2);
  EXPECT_EQ(host.Sends().size(), 2u);
}

TEST_F(LatencyProbeTest, OtherTokensAndTimeoutsLeaveTheMeasurement) {
  probe.StoreLatency(milliseconds(7), 99);
  ASSERT_TRUE(probe.TriggerLatencyProbeWithRetry(host, false, false));
  // A watchdog probe's or a stale acknowledgement.
  probe.HandleLatencyAck(host, 42);
  EXPECT_EQ(host.Left(LatencyTimer::kTimeout), kLatencyProbeTimeout);

  host.timers.Advance(kLatencyProbeTimeout);
  EXPECT_EQ(probe.Latency(), milliseconds(7));
  EXPECT_EQ(probe.LatencyAtUnixNanos(), 99);
  // The timed-out probe's late acknowledgement changes nothing, and no retry was scheduled.
  probe.HandleLatencyAck(host, 1);
  EXPECT_EQ(probe.Latency(), milliseconds(7));
  EXPECT_FALSE(host.Left(LatencyTimer::kRetry).has_value());
  // The probe is idle again: a new request sends at once.
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, false, false));
  EXPECT_EQ(host.Sends().size(), 2u);
}

TEST_F(LatencyProbeTest, UnsendableProbeIsRetriedThreeTimes) {
  host.send_result = {false, {}};  // no current keypair
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 5; ++i) {
    std::optional<Clock::duration> left = host.Left(LatencyTimer::kRetry);
    if (!left) break;
    delays.push_back(*left);
    host.timers.Advance(*left);
  }
  EXPECT_THAT(delays, ElementsAre(milliseconds(250), milliseconds(500), milliseconds(1000)));
  EXPECT_EQ(host.Sends().size(), 4u);
  EXPECT_FALSE(host.Left(LatencyTimer::kTimeout).has_value());
  // The fourth failure, as a retry, reports false.
  EXPECT_FALSE(probe.TriggerLatencyProbeWithRetry(host, true, true));

  // A fresh request starts the count again; one that leaves clears it.
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  EXPECT_EQ(host.Left(LatencyTimer::kRetry), milliseconds(250));
  host.send_result = {true, {}};
  host.timers.Advance(milliseconds(250));
  EXPECT_FALSE(host.Left(LatencyTimer::kRetry).has_value());
  EXPECT_EQ(host.Left(LatencyTimer::kTimeout), kLatencyProbeTimeout);
}

TEST_F(LatencyProbeTest, WithoutRetriesAFailedSendReportsFalse) {
  host.send_result = {true, base::Error::New("network is down")};
  EXPECT_FALSE(probe.TriggerLatencyProbeWithRetry(host, false, false));
  EXPECT_FALSE(host.Left(LatencyTimer::kRetry).has_value());
  EXPECT_THAT(host.log.Lines(),
              Contains("verbose: peer(AAAA…BBBB) - Failed to send latency probe: network is down"));
  // The failed probe is not left in flight.
  host.send_result = {true, {}};
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, false, false));
  EXPECT_EQ(host.Sends().size(), 2u);
}

TEST_F(LatencyProbeTest, StoppedPeerSendsNothing) {
  host.running = false;
  EXPECT_FALSE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  EXPECT_FALSE(probe.ScheduleLatencyProbeRetry(host));
  probe.ExpiredLatencyProbePeriodic(host);
  EXPECT_TRUE(host.Sends().empty());
  EXPECT_FALSE(host.Left(LatencyTimer::kPeriodic).has_value());
}

TEST_F(LatencyProbeTest, PeriodicProbeOnlyWhileTheLinkIsUp) {
  host.link_up = false;
  probe.ExpiredLatencyProbePeriodic(host);
  EXPECT_TRUE(host.Sends().empty());
  EXPECT_EQ(host.Left(LatencyTimer::kPeriodic), kLatencyProbeInterval);

  host.link_up = true;
  host.timers.Advance(kLatencyProbeInterval);
  EXPECT_EQ(host.Sends().size(), 1u);
  EXPECT_EQ(host.Left(LatencyTimer::kPeriodic), kLatencyProbeInterval);
}

TEST_F(LatencyProbeTest, ResetKeepsTheMeasurementAndForgetsTheProbe) {
  probe.StoreLatency(milliseconds(3), 5);
  host.send_result = {false, {}};
  ASSERT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, false));
  host.send_result = {true, {}};
  ASSERT_TRUE(probe.TriggerLatencyProbeWithRetry(host, true, true));  // leaves: token 2
  probe.ResetLatencyProbeState(host);
  EXPECT_FALSE(host.Left(LatencyTimer::kRetry).has_value());
  probe.HandleLatencyAck(host, 2);
  EXPECT_EQ(probe.Latency(), milliseconds(3));
}

TEST_F(LatencyProbeTest, ProbesAreAnsweredWithTheirToken) {
  struct Case {
    const char* name;
    bool sent;
    const char* error;  // none: nullptr
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"sent", true, nullptr, {}},
      {"no session",
       false,
       nullptr,
       {"verbose: peer(AAAA…BBBB) - Skipped latency ack: no active session"}},
      {"send error",
       true,
       "boom",
       {"verbose: peer(AAAA…BBBB) - Failed to send latency ack: boom",
        "verbose: peer(AAAA…BBBB) - Skipped latency ack: no active session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatencyProbe fresh;
    FakeHost fresh_host(fresh);
    fresh_host.send_result.sent = c.sent;
    if (c.error != nullptr) fresh_host.send_result.error = base::Error::New(c.error);
    fresh.HandleLatencyProbe(fresh_host, 0xfedcba9876543210u);
    EXPECT_THAT(fresh_host.Sends(), ElementsAre(IsSent(kMessageProbeAckType, 0xfedcba9876543210u)));
    EXPECT_EQ(fresh_host.log.Lines(), c.want_log);
  }
}

// Triggers, acknowledgements, timeouts and resets from several threads at once keep the state
// consistent (run under ThreadSanitizer).
TEST_F(LatencyProbeTest, ConcurrentUseStaysConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        switch ((i + t) % 4) {
          case 0:
            probe.TriggerLatencyProbeWithRetry(host, true, false);
            break;
          case 1:
            probe.HandleLatencyAck(host, host.seq.load());
            break;
          case 2:
            probe.HandleLatencyProbeTimeout(host);
            break;
          default:
            (void)probe.Latency();
            break;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  probe.ResetLatencyProbeState(host);
  const std::size_t before = host.Sends().size();
  EXPECT_TRUE(probe.TriggerLatencyProbeWithRetry(host, false, false));
  EXPECT_EQ(host.Sends().size(), before + 1);
}

}  // namespace
}  // namespace cv::wireguard::device
