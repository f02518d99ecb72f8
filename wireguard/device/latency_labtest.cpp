// The latency probe across a real link: two engines in two namespaces (tunnel_lab.h); 20 ms of
// delay added to one side's veth shows up in the measured round trip. Needs root; skipped
// otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "tests/lab/link_delay.h"
#include "tests/lab/netns.h"
#include "wireguard/device/latency_probe.h"
#include "wireguard/device/tunnel_lab.h"

namespace cv::wireguard::device {
namespace {

using std::chrono::milliseconds;

constexpr auto kAddedDelay = milliseconds(20);

class LatencyLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto tunnel = lab_tunnel::LabTunnel::Create();
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
    tunnel_ = std::move(tunnel).value();
  }
  void TearDown() override {
    delay_.reset();
    tunnel_.reset();
  }

  // Adds kAddedDelay to everything a sends on its veth end.
  void DelayEgressOfA() {
    auto delay = lab::LinkDelay::Start(*tunnel_->a().ns, "wan0", kAddedDelay);
    ASSERT_TRUE(delay.ok()) << delay.error().Message();
    delay_ = std::move(delay).value();
  }

  // Twice the one-way latency of the fastest of five fresh probes from a to b: scheduling delays
  // on a busy machine only ever add to a sample.
  Clock::duration MeasureRoundTrip() {
    const NoisePublicKey b_key = tunnel_->b().key.PublicKey();
    const std::shared_ptr<Peer> peer = tunnel_->a().device->LookupPeer(b_key);
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      const std::int64_t before = peer->latency->LatencyAtUnixNanos();
      EXPECT_TRUE(tunnel_->a().device->TriggerLatencyProbeToPeer(b_key));
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (peer->latency->LatencyAtUnixNanos() == before && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      const auto [latency, valid] = tunnel_->a().device->PeerLatency(b_key);
      EXPECT_TRUE(valid);
      EXPECT_NE(peer->latency->LatencyAtUnixNanos(), before) << "no acknowledgement";
      best = std::min(best, 2 * latency);
    }
    return best;
  }

  std::unique_ptr<lab_tunnel::LabTunnel> tunnel_;
  std::unique_ptr<lab::LinkDelay> delay_;
};

TEST_F(LatencyLabTest, ProbeReportsTheAddedRoundTrip) {
  // The first packet through the tunnel completes the handshake.
  auto ping = tunnel_->a().ns->Exec({"ping", "-c", "1", "-W", "3", tunnel_->b().tunnel_address});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();

  const Clock::duration baseline = MeasureRoundTrip();
  DelayEgressOfA();
  if (HasFatalFailure()) return;
  const Clock::duration delayed = MeasureRoundTrip();
  const Clock::duration extra = delayed - baseline;

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::cout << "latency probe round trip: " << ms(baseline) << " ms, with " << ms(kAddedDelay)
            << " ms added: " << ms(delayed) << " ms (extra " << ms(extra) << " ms, via "
            << delay_->how() << ")\n";
  // The delay is a floor for every probe that crosses it; the extra over the baseline stays
  // within bounds that a busy machine's scheduling cannot break.
  EXPECT_GE(delayed, kAddedDelay);
  EXPECT_LE(extra, milliseconds(200));
}

}  // namespace
}  // namespace cv::wireguard::device
