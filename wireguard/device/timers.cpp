// The WireGuard standard's timer state machine of a peer: the events the send and receive paths
// report, and the expiry handlers of the five protocol timers. Two differences from the
// standard: a handshake is given up after 20 attempts, and the persistent keepalive is a
// free-running period that traffic does not postpone.
#include <sodium.h>

#include <chrono>
#include <random>

#include "base/time.h"
#include "wireguard/device/device.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/latency_probe.h"
#include "wireguard/device/peer.h"

namespace cv::wireguard::device {
namespace {

constexpr auto kNewHandshakeTime = kKeepaliveTimeout + kRekeyTimeout;  // 15 s
constexpr auto kZeroKeyMaterialTime = 3 * kRejectAfterTime;            // 540 s

// 0 to 333 ms, uniformly, in whole milliseconds. The data path asks for one per sent packet after
// every received one, so it comes from a per-thread generator seeded once, not a system call.
std::chrono::milliseconds Jitter() {
  thread_local std::minstd_rand generator(randombytes_random());
  thread_local std::uniform_int_distribution<int> milliseconds(0, 333);
  return std::chrono::milliseconds(milliseconds(generator));
}

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ExpiredRetransmitHandshake(Peer& peer) {
  if (peer.timers.handshake_attempts.load() > kMaxTimerHandshakes) {
    peer.device->log().Verbosef("{} - Handshake did not complete after {} attempts, giving up",
                                peer.String(), kHandshakeAttemptsShown);
    if (peer.TimersActive()) peer.timers.send_keepalive->Del();
    // Nothing is pending for the peer any more: what waited for the handshake is dropped.
    peer.FlushStagedPackets();
    if (peer.TimersActive() && !peer.timers.zero_key_material->IsPending()) {
      peer.timers.zero_key_material->Mod(kZeroKeyMaterialTime);
    }
    return;
  }
  const std::uint32_t attempts = ++peer.timers.handshake_attempts;
  peer.device->log().Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})",
                              peer.String(), std::chrono::seconds(kRekeyTimeout).count(),
                              attempts + 1);
  peer.MarkEndpointSrcForClearing();
  peer.SendHandshakeInitiation(true).IgnoreError();
}

void ExpiredSendKeepalive(Peer& peer) {
  peer.SendKeepalive();
  if (peer.timers.need_another_keepalive.exchange(false) && peer.TimersActive()) {
    peer.timers.send_keepalive->Mod(kKeepaliveTimeout);
  }
}

void ExpiredNewHandshake(Peer& peer) {
  peer.device->log().Verbosef(
      "{} - Retrying handshake because we stopped hearing back after {} seconds", peer.String(),
      std::chrono::seconds(kNewHandshakeTime).count());
  peer.MarkEndpointSrcForClearing();
  peer.SendHandshakeInitiation(false).IgnoreError();
}

void ExpiredZeroKeyMaterial(Peer& peer) {
  peer.device->log().Verbosef(
      "{} - Removing all keys, since we haven't received a new one in {} seconds", peer.String(),
      std::chrono::seconds(kZeroKeyMaterialTime).count());
  peer.ZeroAndFlushAll();
}

void ExpiredPersistentKeepalive(Peer& peer) {
  if (peer.persistent_keepalive_interval.load() == 0) return;  // the period ends here
  peer.SendKeepalive();
  peer.TimersStartPersistentKeepalive();
}

}  // namespace

bool Peer::TimersActive() const { return is_running.load() && device->IsUp(); }

void Peer::TimersDataSent() {
  if (TimersActive() && !timers.new_handshake->IsPending()) {
    timers.new_handshake->Mod(kNewHandshakeTime + Jitter());
  }
}

void Peer::TimersDataReceived() {
  if (!TimersActive()) return;
  if (!timers.send_keepalive->IsPending()) {
    timers.send_keepalive->Mod(kKeepaliveTimeout);
  } else {
    timers.need_another_keepalive = true;
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) timers.send_keepalive->Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) timers.new_handshake->Del();
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive()) timers.retransmit_handshake->Mod(kRekeyTimeout + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) timers.retransmit_handshake->Del();
  timers.handshake_attempts = 0;
  timers.sent_last_minute_handshake = false;
  last_handshake_nano = UnixNanos();
}

void Peer::TimersSessionDerived() {
  if (TimersActive()) timers.zero_key_material->Mod(kZeroKeyMaterialTime);
}

void Peer::TimersInit() {
  timers.retransmit_handshake = std::make_unique<Timer>(*this, ExpiredRetransmitHandshake);
  timers.send_keepalive = std::make_unique<Timer>(*this, ExpiredSendKeepalive);
  timers.new_handshake = std::make_unique<Timer>(*this, ExpiredNewHandshake);
  timers.zero_key_material = std::make_unique<Timer>(*this, ExpiredZeroKeyMaterial);
  timers.persistent_keepalive = std::make_unique<Timer>(*this, ExpiredPersistentKeepalive);
  timers.link_watchdog = std::make_unique<Timer>(*this, ExpiredLinkWatchdog);
  timers.link_watchdog_probe = std::make_unique<Timer>(*this, ExpiredLinkWatchdogProbe);
  timers.latency_probe_periodic = std::make_unique<Timer>(*this, ExpiredLatencyProbePeriodic);
  timers.latency_probe_retry = std::make_unique<Timer>(*this, ExpiredLatencyProbeRetry);
  timers.latency_probe_timeout = std::make_unique<Timer>(*this, ExpiredLatencyProbeTimeout);
}

void Peer::TimersStart() {
  timers.handshake_attempts = 0;
  timers.sent_last_minute_handshake = false;
  timers.need_another_keepalive = false;
  timers.link_up = false;
  ResetLatencyProbeState(*this);
  TimersStartPersistentKeepalive();
  if (kLatencyProbeInterval > Clock::duration::zero()) {
    timers.latency_probe_periodic->Mod(kLatencyProbeInterval);
  }
}

void Peer::TimersStop() {
  for (const auto* timer :
       {&timers.retransmit_handshake, &timers.send_keepalive, &timers.new_handshake,
        &timers.zero_key_material, &timers.persistent_keepalive, &timers.link_watchdog,
        &timers.link_watchdog_probe, &timers.latency_probe_periodic, &timers.latency_probe_retry,
        &timers.latency_probe_timeout}) {
    (*timer)->DelSync();
  }
  ResetLatencyProbeState(*this);
}

void Peer::TimersStartPersistentKeepalive() {
  if (const std::uint32_t interval = persistent_keepalive_interval.load(); interval != 0) {
    timers.persistent_keepalive->Mod(std::chrono::seconds(interval));
  }
}

}  // namespace cv::wireguard::device
