// The handshake workers of a device under load: a message without a valid MAC2 is answered with
// a cookie reply, the sender's retry carries MAC2 and completes, a bad MAC1 gets no reply, and
// the rate limiter drops what a source sends beyond its burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "wireguard/device/engine_testing.h"

namespace cv::wireguard::device {
namespace {

using testing_util::Engine;
using testing_util::EnginePair;
using testing_util::IPv4Packet;
using testing_util::ManualEngineClock;
using testing_util::Packet;
using testing_util::WaitFor;

std::size_t CountLines(const Engine& e, std::string_view line) {
  const std::vector<std::string> lines = e.log.Lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// An initiation to b that is not one: its MACs are a's real ones when with_macs is set, else zero.
Packet ForgedInitiation(Peer& from, bool with_macs) {
  Packet msg(kMessageInitiationSize, 0x5a);
  std::fill(msg.begin() + 1, msg.begin() + 4, 0);
  msg[0] = kMessageInitiationType;
  std::fill(msg.end() - 32, msg.end(), 0);
  if (with_macs) from.cookie_generator.AddMacs(msg);
  return msg;
}

TEST(UnderLoadTest, CookieReplyThenRetryWithMac2CompletesAndSourcesAreLimited) {
  ManualEngineClock clock;
  EnginePair pair;
  Engine& a = pair.a;
  Engine& b = pair.b;
  const auto in_an_hour = std::chrono::system_clock::now() + std::chrono::hours(1);
  DeviceTestPeer::HoldUnderLoadUntil(
      *b.device,
      std::chrono::duration_cast<std::chrono::nanoseconds>(in_an_hour.time_since_epoch()).count());
  // The limiter's time stands still too, so its credit moves only by what it lets through.
  ratelimiter::Ratelimiter& limiter = DeviceTestPeer::Limiter(*b.device);
  limiter.SetClock([now = ratelimiter::Ratelimiter::Clock::now()] { return now; });
  limiter.Init();
  const std::string cookie_line =
      "Sending cookie response for denied handshake message for " + a.bind->LocalAddr().String();

  const Packet packet = IPv4Packet(a.address, b.address, Packet(40, 7));
  a.tun->Inject(packet);
  ASSERT_TRUE(WaitFor(
      [&] { return a.HasLine("Receiving cookie response from " + b.bind->LocalAddr().String()); }));
  EXPECT_FALSE(a.HasLine("Could not decrypt invalid cookie response"));
  EXPECT_EQ(CountLines(b, cookie_line), 1u);
  EXPECT_FALSE(b.HasLine(b.peer->String() + " - Received handshake initiation"));
  EXPECT_EQ(a.peer->keypairs.Current(), nullptr);

  // The retransmission carries the cookie's MAC2 and gets through.
  ASSERT_TRUE(WaitFor([&] { return a.peer->timers.retransmit_handshake->IsPending(); }));
  clock.Advance(clock.Left(*a.peer->timers.retransmit_handshake).value());
  EXPECT_EQ(b.tun->Written().value_or(Packet{}), packet);
  EXPECT_TRUE(b.HasLine(b.peer->String() + " - Received handshake initiation"));
  EXPECT_EQ(CountLines(b, cookie_line), 1u);

  // Under load MAC1 is still checked first: no reply for a bad one.
  const conn::EndpointPtr to_b = a.bind->ParseEndpoint(b.bind->LocalAddr().String()).value();
  const auto send = [&](const Packet& msg) {
    const std::span<const std::uint8_t> bufs[] = {msg};
    ASSERT_TRUE(a.bind->Send(bufs, to_b).ok());
  };
  send(ForgedInitiation(*a.peer, false));
  ASSERT_TRUE(WaitFor([&] { return b.HasLine("Received packet with invalid mac1"); }));

  // The retry opened a's bucket with credit for about three more messages: of five more (valid
  // MACs, garbage bodies) some reach the handshake and the rest are dropped without a word.
  for (int i = 0; i < 5; ++i) send(ForgedInitiation(*a.peer, true));
  ASSERT_TRUE(WaitFor([&] { return b.bind->PacketsOutstanding() == 0; }));
  const std::size_t handled =
      CountLines(b, "Received invalid initiation message from " + a.bind->LocalAddr().String());
  EXPECT_GE(handled, 3u);
  EXPECT_LT(handled, 5u);
  EXPECT_EQ(CountLines(b, cookie_line), 1u);
}

}  // namespace
}  // namespace cv::wireguard::device
