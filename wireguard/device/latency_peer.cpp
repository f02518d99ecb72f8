// The latency probes of a Peer and the device's entry points to them: a LatencyProbeHost over the
// peer's timers, its device's token counter and the control-message sender.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "wireguard/device/control_send.h"
#include "wireguard/device/device.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/latency_probe.h"
#include "wireguard/device/peer.h"

namespace cv::wireguard::device {
namespace {

class PeerLatencyHost final : public LatencyProbeHost {
 public:
  explicit PeerLatencyHost(Peer& peer) : peer_(peer) {}

  bool Running() const override { return peer_.TimersActive(); }
  bool LinkUp() const override { return peer_.timers.link_up.load(); }
  std::uint64_t NextProbeToken() override { return peer_.device->NextProbeToken(); }
  ControlSendResult SendControl(std::uint32_t type,
                                std::span<const std::uint8_t> payload) override {
    return SendControlPacket(peer_, type, payload);
  }
  void ArmTimer(LatencyTimer timer, Clock::duration delay) override {
    if (Timer* t = TimerOf(timer)) t->Mod(delay);
  }
  void DisarmTimer(LatencyTimer timer) override {
    if (Timer* t = TimerOf(timer)) t->Del();
  }
  Clock::time_point Now() const override { return Clock::now(); }
  std::int64_t UnixNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  const Logger& Log() const override { return peer_.device->log(); }
  std::string_view PeerName() const override {
    if (name_.empty()) name_ = peer_.String();
    return name_;
  }

 private:
  Timer* TimerOf(LatencyTimer timer) const {
    switch (timer) {
      case LatencyTimer::kPeriodic:
        return peer_.timers.latency_probe_periodic.get();
      case LatencyTimer::kRetry:
        return peer_.timers.latency_probe_retry.get();
      case LatencyTimer::kTimeout:
        return peer_.timers.latency_probe_timeout.get();
    }
    return nullptr;
  }

  Peer& peer_;
  mutable std::string name_;
};

// Runs fn with the peer's probe state and a host over the peer; nothing for a peer without a
// device or probe state.
template <class Fn>
auto WithProbe(Peer& peer, Fn fn) {
  using R = decltype(fn(*peer.latency, std::declval<PeerLatencyHost&>()));
  if (peer.device == nullptr || peer.latency == nullptr) return R();
  PeerLatencyHost host(peer);
  return fn(*peer.latency, host);
}

}  // namespace

void HandleLatencyProbe(Peer& peer, std::uint64_t token) {
  WithProbe(peer, [&](LatencyProbe& probe, PeerLatencyHost& host) {
    probe.HandleLatencyProbe(host, token);
  });
}

void HandleLatencyAck(Peer& peer, std::uint64_t token) {
  WithProbe(peer, [&](LatencyProbe& probe, PeerLatencyHost& host) {
    probe.HandleLatencyAck(host, token);
  });
}

void ResetLatencyProbeState(Peer& peer) {
  WithProbe(peer,
            [](LatencyProbe& probe, PeerLatencyHost& host) { probe.ResetLatencyProbeState(host); });
}

void ExpiredLatencyProbePeriodic(Peer& peer) {
  WithProbe(peer, [](LatencyProbe& probe, PeerLatencyHost& host) {
    probe.ExpiredLatencyProbePeriodic(host);
  });
}

void ExpiredLatencyProbeRetry(Peer& peer) {
  WithProbe(peer, [](LatencyProbe& probe, PeerLatencyHost& host) {
    probe.ExpiredLatencyProbeRetry(host);
  });
}

void ExpiredLatencyProbeTimeout(Peer& peer) {
  WithProbe(peer, [](LatencyProbe& probe, PeerLatencyHost& host) {
    probe.ExpiredLatencyProbeTimeout(host);
  });
}

bool Device::TriggerLatencyProbeToPeer(const NoisePublicKey& pk) {
  if (!IsUp()) return false;
  const std::shared_ptr<Peer> peer = LookupPeer(pk);
  if (!peer || !peer->is_running.load()) return false;
  return WithProbe(*peer, [](LatencyProbe& probe, PeerLatencyHost& host) {
    return probe.TriggerLatencyProbeWithRetry(host, /*retries_allowed=*/true,
                                              /*is_retry=*/false);
  });
}

std::pair<Clock::duration, bool> Device::PeerLatency(const NoisePublicKey& pk) const {
  const std::shared_ptr<Peer> peer = LookupPeer(pk);
  if (!peer || peer->latency == nullptr) return {Clock::duration::zero(), false};
  const std::optional<Clock::duration> latency = peer->latency->Latency();
  if (!latency) return {Clock::duration::zero(), false};
  return {*latency, true};
}

}  // namespace cv::wireguard::device
