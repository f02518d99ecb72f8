// The peer timer and the protocol's timer events and expiry handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>

#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::ManualEngineClock;
using testing_util::MustNewPrivateKey;
using testing_util::WaitFor;

std::atomic<int> handler_calls{0};
std::binary_semaphore handler_entered{0};
std::binary_semaphore handler_release{0};

void CountingHandler(Peer&) { ++handler_calls; }
void BlockingHandler(Peer&) {
  handler_entered.release();
  handler_release.acquire();
  ++handler_calls;
}

TEST(TimerTest, ModDelAndDelSync) {
  Device device{Logger{}};
  Peer peer(device);
  handler_calls = 0;

  Timer timer(peer, CountingHandler);
  EXPECT_FALSE(timer.IsPending());
  timer.Mod(std::chrono::milliseconds(0));
  ASSERT_TRUE(WaitFor([] { return handler_calls.load() == 1; }));
  EXPECT_FALSE(timer.IsPending());

  timer.Mod(std::chrono::milliseconds(30));
  EXPECT_TRUE(timer.IsPending());
  timer.Del();
  EXPECT_FALSE(timer.IsPending());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(handler_calls.load(), 1);

  // DelSync waits for a handler that runs.
  Timer blocking(peer, BlockingHandler);
  blocking.Mod(std::chrono::milliseconds(0));
  handler_entered.acquire();
  auto del = std::async(std::launch::async, [&] { blocking.DelSync(); });
  EXPECT_EQ(del.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  handler_release.release();
  del.get();
  EXPECT_EQ(handler_calls.load(), 2);
}

// One engine, up, with one started peer that has no endpoint: every send fails, nothing leaves.
struct LonePeer {
  Engine e;
  std::shared_ptr<conn::MemoryBind> partner;

  LonePeer() {
    conn::MemoryBindPair binds = conn::NewMemoryBindPair();
    e.bind = std::move(binds.first);
    partner = std::move(binds.second);
    e.device = NewDevice(e.tun, e.bind, e.log.MakeLogger());
    EXPECT_TRUE(e.device->SetPrivateKey(MustNewPrivateKey()).ok());
    EXPECT_TRUE(e.device->Up().ok());
    e.peer = e.device->NewPeer(MustNewPrivateKey().PublicKey()).value();
    e.peer->Start();
  }
  ~LonePeer() {
    e.peer.reset();
    e.device.reset();
  }

  void StageOne() {
    auto* container = e.device->pools()->GetOutboundElementsContainer();
    container->elems.push_back(e.device->NewOutboundElement());
    e.peer->StagePackets(container);
  }
  bool Logged(std::string_view suffix) {
    return e.HasLine(e.peer->String() + " - " + std::string(suffix));
  }
};

TEST(TimersTest, EventsActOnlyWhileActive) {
  LonePeer s;
  Peer& peer = *s.e.peer;
  peer.TimersDataReceived();
  EXPECT_TRUE(peer.timers.send_keepalive->IsPending());
  peer.TimersDataReceived();
  EXPECT_TRUE(peer.timers.need_another_keepalive.load());
  peer.TimersAnyAuthenticatedPacketSent();
  EXPECT_FALSE(peer.timers.send_keepalive->IsPending());
  peer.TimersDataSent();
  EXPECT_TRUE(peer.timers.new_handshake->IsPending());
  peer.TimersAnyAuthenticatedPacketReceived();
  EXPECT_FALSE(peer.timers.new_handshake->IsPending());

  ASSERT_TRUE(s.e.device->Down().ok());
  peer.timers.handshake_attempts = 7;
  peer.TimersDataSent();
  peer.TimersSessionDerived();
  EXPECT_FALSE(peer.timers.new_handshake->IsPending());
  EXPECT_FALSE(peer.timers.zero_key_material->IsPending());
  peer.TimersHandshakeComplete();
  EXPECT_EQ(peer.timers.handshake_attempts.load(), 0u);
  EXPECT_NE(peer.last_handshake_nano.load(), 0);
}

TEST(TimersTest, RetransmitRetriesThenGivesUp) {
  // Handlers run on this thread when the clock advances: the retry has re-armed the timer for its
  // own next try before the test arms it again.
  ManualEngineClock clock;
  LonePeer s;
  Peer& peer = *s.e.peer;
  peer.timers.retransmit_handshake->Mod(std::chrono::milliseconds(0));
  clock.Advance(Clock::duration::zero());
  EXPECT_TRUE(s.Logged("Handshake did not complete after 5 seconds, retrying (try 2)"));
  EXPECT_EQ(peer.timers.handshake_attempts.load(), 1u);

  s.StageOne();
  peer.timers.handshake_attempts = kMaxTimerHandshakes + 1;
  peer.timers.retransmit_handshake->Mod(std::chrono::milliseconds(0));
  clock.Advance(Clock::duration::zero());
  EXPECT_TRUE(s.Logged("Handshake did not complete after 20 attempts, giving up"));
  EXPECT_EQ(peer.queue.staged->Size(), 0u);
  EXPECT_TRUE(peer.timers.zero_key_material->IsPending());
}

TEST(TimersTest, PersistentKeepaliveRunsUntilTheIntervalIsZero) {
  LonePeer s;
  Peer& peer = *s.e.peer;
  peer.persistent_keepalive_interval = 25;
  peer.timers.persistent_keepalive->Mod(std::chrono::milliseconds(0));
  ASSERT_TRUE(WaitFor([&] { return s.Logged("Sending keepalive packet"); }));
  EXPECT_TRUE(WaitFor([&] { return peer.timers.persistent_keepalive->IsPending(); }));

  peer.persistent_keepalive_interval = 0;
  peer.FlushStagedPackets();
  peer.timers.persistent_keepalive->Mod(std::chrono::milliseconds(0));
  EXPECT_TRUE(WaitFor([&] { return !peer.timers.persistent_keepalive->IsPending(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(peer.timers.persistent_keepalive->IsPending());
  EXPECT_EQ(peer.queue.staged->Size(), 0u);
}

TEST(TimersTest, StopAndStartAreIdempotent) {
  LonePeer s;
  Peer& peer = *s.e.peer;
  peer.Start();  // running: nothing
  peer.Stop();
  peer.Stop();
  EXPECT_FALSE(peer.is_running.load());
  peer.Start();
  EXPECT_TRUE(peer.is_running.load());
  s.e.device->Close();
  peer.Stop();
  peer.Start();  // closed device: nothing
  EXPECT_FALSE(peer.is_running.load());
}

}  // namespace
}  // namespace cv::wireguard::device
