// Control messages, latency probes and the link watchdog between two full engines joined by a
// pair of memory binds; a's bind records what a sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "wireguard/device/control_message.h"
#include "wireguard/device/control_test_util.h"
#include "wireguard/device/engine_testing.h"
#include "wireguard/device/peer_event.h"

namespace cv::wireguard::device {
namespace {

using control_testing::RecordingBind;
using std::chrono::milliseconds;
using testing_util::Engine;
using testing_util::EnginePair;
using testing_util::WaitFor;

constexpr auto kWait = std::chrono::seconds(3);

std::optional<PeerEvent> NextEvent(Engine& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  base::Result<PeerEvent> event = e.device->PeerEvents().Recv(ctx);
  cancel();
  if (!event.ok()) return std::nullopt;
  return std::move(*event);
}

// An engine pair whose a records its datagrams.
class RecordedPair {
 public:
  RecordedPair()
      : pair_([this](std::shared_ptr<conn::Bind> inner) {
          bind_ = std::make_shared<RecordingBind>(std::move(inner));
          return bind_;
        }) {}

  Engine& a() { return pair_.a; }
  Engine& b() { return pair_.b; }
  RecordingBind& a_bind() { return *bind_; }

  // A handshake started by a: both links report "up", both sides hold a current keypair.
  void Connect() {
    ASSERT_TRUE(a().peer->SendHandshakeInitiation(false).ok());
    for (Engine* e : {&a(), &b()}) {
      std::optional<PeerEvent> up = NextEvent(*e);
      ASSERT_TRUE(up.has_value());
      EXPECT_EQ(up->type, PeerEventType::kUp);
      EXPECT_EQ(up->key, e->peer->handshake.remote_static);
      EXPECT_EQ(up->peer.lock(), e->peer);
    }
    ASSERT_TRUE(WaitFor([&] { return b().peer->keypairs.Current() != nullptr; }));
  }

 private:
  std::shared_ptr<RecordingBind> bind_;  // set while pair_ is built
  EnginePair pair_;
};

TEST(ControlDeviceTest, PeerClosingNoticeTakesTheLinkDownAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> close;
  };
  const Case cases[] = {
      {"peer removed", [](Engine& e) { e.device->RemovePeer(e.peer->handshake.remote_static); }},
      {"device down", [](Engine& e) { ASSERT_TRUE(e.device->Down().ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPair p;
    p.Connect();
    const auto start = Clock::now();
    c.close(p.a());
    const auto notices = p.a_bind().SentOfType(kMessagePeerClosingType);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].size, kMessagePeerClosingMinSize);
    std::optional<PeerEvent> down = NextEvent(p.b());
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->type, PeerEventType::kDown);
    // Far sooner than the watchdog period (30 s here).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The notice leaves the keys alone.
    EXPECT_NE(p.b().peer->keypairs.Current(), nullptr);
  }
}

TEST(ControlDeviceTest, PeerWithoutSessionGetsNoNotice) {
  RecordedPair p;
  const std::string name = p.a().peer->String();
  p.a().device->RemovePeer(p.b().key.PublicKey());
  EXPECT_TRUE(p.a_bind().SentOfType(kMessagePeerClosingType).empty());
  EXPECT_TRUE(p.a().HasLine(name + " - Sending peer-closing notice"));
  for (const std::string& line : p.a().log.Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Failed to send peer-closing notice")));
  }
}

TEST(ControlDeviceTest, SilentPeerGoesDownAfterTheWatchdogPeriod) {
  RecordedPair p;
  // b judges a with T = 1 x a persistent keepalive of 1 s; the probe point is at 2/3 s.
  p.b().device->SetLinkWatchdogMultiplier(1);
  p.b().peer->persistent_keepalive_interval = 1;
  p.Connect();
  const auto up_at = Clock::now();
  p.a_bind().drop_sends = true;

  std::optional<PeerEvent> down = NextEvent(p.b());
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->type, PeerEventType::kDown);
  EXPECT_GE(Clock::now() - up_at, milliseconds(900));
  // b probed the quiet link, and a answered into the void, before b gave it up.
  EXPECT_FALSE(p.a_bind().SentOfType(kMessageProbeAckType).empty());
  EXPECT_TRUE(p.b().HasLine("Enabled link watchdog with multiplier 1"));
}

TEST(ControlDeviceTest, LatencyProbeMeasuresTheRoundTrip) {
  RecordedPair p;
  const NoisePublicKey b_key = p.b().key.PublicKey();
  EXPECT_EQ(p.a().device->PeerLatency(b_key), std::make_pair(Clock::duration::zero(), false));
  p.Connect();
  EXPECT_FALSE(p.a().device->TriggerLatencyProbeToPeer(NewPrivateKey().value().PublicKey()));

  ASSERT_TRUE(p.a().device->TriggerLatencyProbeToPeer(b_key));
  ASSERT_TRUE(WaitFor([&] { return p.a().device->PeerLatency(b_key).second; }));
  const Clock::duration latency = p.a().device->PeerLatency(b_key).first;
  EXPECT_GT(latency, Clock::duration::zero());
  EXPECT_LT(latency, std::chrono::seconds(1));
  const auto probes = p.a_bind().SentOfType(kMessageProbeType);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].size, kMessageProbeSize);
  // The measurement outlives the device going down; probes then are refused.
  ASSERT_TRUE(p.a().device->Down().ok());
  EXPECT_FALSE(p.a().device->TriggerLatencyProbeToPeer(b_key));
  EXPECT_EQ(p.a().device->PeerLatency(b_key), std::make_pair(latency, true));
}

TEST(ControlDeviceTest, WatchdogMultiplierIsStoredAndLogged) {
  struct Case {
    std::uint32_t multiplier;
    const char* want_line;
  };
  const Case cases[] = {
      {3, "Enabled link watchdog with multiplier 3"},
      {0, "Disabled link watchdog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_line);
    testing_util::LogLines log;
    Device device(log.MakeLogger());  // the handshake core is enough
    device.SetLinkWatchdogMultiplier(c.multiplier);
    EXPECT_EQ(device.LinkWatchdogMultiplier(), c.multiplier);
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(c.want_line));
  }
}

}  // namespace
}  // namespace cv::wireguard::device
