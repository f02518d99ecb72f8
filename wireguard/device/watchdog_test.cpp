#include "wireguard/device/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "wireguard/device/control_test_util.h"

namespace cv::wireguard::device {
namespace {

using control_testing::ManualTimers;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

enum TimerId { kDeadline, kProbe };

// A peer on a manual clock. Its remote end answers each probe after answer_delay when
// answering, by kicking the watchdog as its acknowledgement would.
class FakeHost final : public LinkWatchdogHost {
 public:
  FakeHost() {
    timers.SetHandler(kDeadline, [this] { ExpiredLinkWatchdog(*this); });
    timers.SetHandler(kProbe, [this] { ExpiredLinkWatchdogProbe(*this); });
  }

  bool Running() const override { return running; }
  std::uint32_t Multiplier() const override { return multiplier; }
  std::uint32_t PersistentKeepaliveSeconds() const override { return keepalive; }
  std::atomic<bool>& LinkUp() override { return link_up; }
  void ArmDeadline(nanoseconds delay) override { timers.Arm(kDeadline, delay); }
  void DisarmDeadline() override { timers.Disarm(kDeadline); }
  void ArmProbe(nanoseconds delay) override { timers.Arm(kProbe, delay); }
  void DisarmProbe() override { timers.Disarm(kProbe); }
  void Emit(PeerEventType type) override {
    std::lock_guard lock(mu);
    events.push_back(type);
  }
  void SendProbe() override {
    probe_times.push_back(timers.Now());
    // The acknowledgement arrives on the remote's own timer, as a kick.
    if (answering) timers.Arm(kAck, answer_delay);
  }

  std::vector<PeerEventType> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  static constexpr int kAck = 2;
  std::atomic<bool> running{true};
  std::atomic<std::uint32_t> multiplier{3};  // the tunnel component's
  std::atomic<std::uint32_t> keepalive{0};
  std::atomic<bool> link_up{false};
  bool answering = true;
  Clock::duration answer_delay = milliseconds(40);
  ManualTimers timers;
  std::vector<Clock::time_point> probe_times;
  std::mutex mu;
  std::vector<PeerEventType> events;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    host.timers.SetHandler(FakeHost::kAck, [this] { KickLinkWatchdog(host); });
  }
  FakeHost host;
};

TEST(LinkWatchdogTimeoutTest, FollowsMultiplierAndKeepalive) {
  struct Case {
    const char* name;
    std::uint32_t multiplier;
    std::uint32_t keepalive;
    nanoseconds want_timeout;
    nanoseconds want_probe;
  };
  const Case cases[] = {
      {"default", 3, 0, seconds(30), seconds(20)},
      {"keepalive 25 s", 3, 25, seconds(75), seconds(50)},
      {"keepalive 10 s", 3, 10, seconds(30), seconds(20)},
      {"off", 0, 25, nanoseconds(0), nanoseconds(0)},
      {"fraction dropped", 1, 1, seconds(1), nanoseconds(666666666)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nanoseconds timeout = LinkWatchdogTimeout(c.multiplier, c.keepalive);
    EXPECT_EQ(timeout, c.want_timeout);
    EXPECT_EQ(LinkWatchdogProbeDelay(timeout), c.want_probe);
  }
}

TEST_F(WatchdogTest, AnsweringPeerStaysUpWithAProbeEveryTwentySeconds) {
  KickLinkWatchdog(host);  // the handshake
  const Clock::time_point start = host.timers.Now();
  EXPECT_EQ(host.timers.Left(kDeadline), seconds(30));
  EXPECT_EQ(host.timers.Left(kProbe), seconds(20));

  host.timers.Advance(seconds(101));
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp));
  ASSERT_EQ(host.probe_times.size(), 5u);
  for (std::size_t i = 0; i < host.probe_times.size(); ++i) {
    EXPECT_EQ(host.probe_times[i] - start, (seconds(20) + milliseconds(40)) * i + seconds(20));
  }
}

TEST_F(WatchdogTest, SilentPeerGoesDownAfterTheWatchdogPeriod) {
  host.answering = false;
  KickLinkWatchdog(host);
  host.timers.Advance(seconds(30) - nanoseconds(1));
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp));
  EXPECT_EQ(host.probe_times.size(), 1u);  // at 20 s, unanswered, not re-armed

  host.timers.Advance(nanoseconds(1));
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp, PeerEventType::kDown));
  EXPECT_FALSE(host.link_up);
  EXPECT_FALSE(host.timers.Left(kProbe).has_value());

  // Its next handshake or keepalive brings it back up.
  host.timers.Advance(seconds(300));
  KickLinkWatchdog(host);
  EXPECT_THAT(host.Events(),
              ElementsAre(PeerEventType::kUp, PeerEventType::kDown, PeerEventType::kUp));
}

TEST_F(WatchdogTest, PeerClosingNoticeGoesDownAtOnce) {
  KickLinkWatchdog(host);
  NotePeerClosing(host);
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp, PeerEventType::kDown));
  EXPECT_FALSE(host.timers.Left(kProbe).has_value());
  // A second notice, and the deadline left armed, publish nothing more.
  NotePeerClosing(host);
  host.timers.Advance(seconds(60));
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp, PeerEventType::kDown));
  EXPECT_TRUE(host.probe_times.empty());
}

TEST_F(WatchdogTest, WatchdogOff) {
  host.multiplier = 0;
  KickLinkWatchdog(host);
  EXPECT_THAT(host.Events(), IsEmpty());
  EXPECT_FALSE(host.link_up);
  EXPECT_FALSE(host.timers.Left(kDeadline).has_value());
  EXPECT_FALSE(host.timers.Left(kProbe).has_value());

  host.multiplier = 3;
  KickLinkWatchdog(host);
  host.multiplier = 0;
  // Expiries judge nothing; the next kick disarms both timers and publishes nothing.
  host.timers.Advance(seconds(20));
  EXPECT_TRUE(host.probe_times.empty());
  KickLinkWatchdog(host);
  EXPECT_FALSE(host.timers.Left(kDeadline).has_value());
  EXPECT_FALSE(host.timers.Left(kProbe).has_value());
  EXPECT_TRUE(host.link_up);
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp));
  // A closing notice still takes the link down.
  NotePeerClosing(host);
  EXPECT_THAT(host.Events(), ElementsAre(PeerEventType::kUp, PeerEventType::kDown));
}

TEST_F(WatchdogTest, StoppedPeerIsNotJudged) {
  host.running = false;
  KickLinkWatchdog(host);
  EXPECT_THAT(host.Events(), IsEmpty());
  EXPECT_FALSE(host.timers.Left(kDeadline).has_value());
  host.link_up = true;
  ExpiredLinkWatchdog(host);
  ExpiredLinkWatchdogProbe(host);
  EXPECT_THAT(host.Events(), IsEmpty());
  EXPECT_TRUE(host.probe_times.empty());
}

// Racing kicks and closing notices: every change publishes exactly one event, so there is one
// "up" more than "down" exactly when the link ends up (run under ThreadSanitizer).
TEST_F(WatchdogTest, RacingTransitionsPublishOneEventEach) {
  host.answering = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 1000; ++i) {
        if ((i + t) % 2 == 0) {
          KickLinkWatchdog(host);
        } else {
          NotePeerClosing(host);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<PeerEventType> events = host.Events();
  const auto ups = std::count(events.begin(), events.end(), PeerEventType::kUp);
  const auto downs = std::count(events.begin(), events.end(), PeerEventType::kDown);
  EXPECT_GT(downs, 0);
  EXPECT_EQ(ups - downs, host.link_up.load() ? 1 : 0);
}

}  // namespace
}  // namespace cv::wireguard::device
