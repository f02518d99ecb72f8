// The link watchdog of a Peer and the device's watchdog settings and event queue: a
// LinkWatchdogHost over the peer's timers, its device's multiplier, token counter and event queue.
#include <memory>
#include <stdexcept>

#include "base/mutex.h"
#include "wireguard/device/control_send.h"
#include "wireguard/device/device.h"
#include "wireguard/device/extensions.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/peer_event.h"
#include "wireguard/device/watchdog.h"

namespace cv::wireguard::device {
namespace {

// A copy of the peer's remote static key, read under its handshake read lock.
NoisePublicKey PeerPublicKey(const Peer& peer) {
  base::ReaderLock lock(peer.handshake.mutex);
  return peer.handshake.remote_static;
}

// Sends one watchdog probe with the next device token; true when it left without error. The
// probe leaves no state: its acknowledgement only kicks the watchdog.
bool SendLinkWatchdogProbe(Peer& peer) {
  const std::uint64_t token = peer.device->NextProbeToken();
  const ControlSendResult result =
      SendControlPacket(peer, kMessageProbeType, EncodeProbeToken(token));
  if (result.error) {
    peer.device->log().Verbosef("{} - Failed to send link watchdog probe: {}", peer.String(),
                                result.error.Message());
  }
  return result.sent && !result.error;
}

class PeerWatchdogHost final : public LinkWatchdogHost {
 public:
  explicit PeerWatchdogHost(Peer& peer) : peer_(peer) {}

  bool Running() const override { return peer_.TimersActive(); }
  std::uint32_t Multiplier() const override { return peer_.device->LinkWatchdogMultiplier(); }
  std::uint32_t PersistentKeepaliveSeconds() const override {
    return peer_.persistent_keepalive_interval.load();
  }
  std::atomic<bool>& LinkUp() override { return peer_.timers.link_up; }
  void ArmDeadline(std::chrono::nanoseconds delay) override {
    Arm(peer_.timers.link_watchdog.get(), delay);
  }
  void DisarmDeadline() override { Disarm(peer_.timers.link_watchdog.get()); }
  void ArmProbe(std::chrono::nanoseconds delay) override {
    Arm(peer_.timers.link_watchdog_probe.get(), delay);
  }
  void DisarmProbe() override { Disarm(peer_.timers.link_watchdog_probe.get()); }
  void Emit(PeerEventType type) override {
    PeerEvent event;
    event.peer = peer_.weak_from_this();
    event.key = PeerPublicKey(peer_);
    event.type = type;
    EmitPeerEvent(&peer_.device->PeerEvents(), peer_.device->log(), peer_.String(),
                  std::move(event));
  }
  void SendProbe() override { SendLinkWatchdogProbe(peer_); }

 private:
  static void Arm(Timer* timer, std::chrono::nanoseconds delay) {
    if (timer != nullptr) timer->Mod(delay);
  }
  static void Disarm(Timer* timer) {
    if (timer != nullptr) timer->Del();
  }

  Peer& peer_;
};

}  // namespace

void KickLinkWatchdog(Peer& peer) {
  if (peer.device == nullptr) return;
  PeerWatchdogHost host(peer);
  KickLinkWatchdog(host);
}

void NotePeerClosing(Peer& peer) {
  if (peer.device == nullptr) return;
  PeerWatchdogHost host(peer);
  NotePeerClosing(host);
}

void ExpiredLinkWatchdog(Peer& peer) {
  if (peer.device == nullptr) return;
  PeerWatchdogHost host(peer);
  ExpiredLinkWatchdog(host);
}

void ExpiredLinkWatchdogProbe(Peer& peer) {
  if (peer.device == nullptr) return;
  PeerWatchdogHost host(peer);
  ExpiredLinkWatchdogProbe(host);
}

void Device::SetLinkWatchdogMultiplier(std::uint32_t multiplier) {
  link_watchdog_multiplier_.store(multiplier);
  if (multiplier != 0) {
    log_.Verbosef("Enabled link watchdog with multiplier {}", multiplier);
  } else {
    log_.Verbosef("Disabled link watchdog");
  }
}

PeerEventQueue& Device::PeerEvents() {
  if (peer_events_ == nullptr) throw std::logic_error("a bare device has no peer event queue");
  return *peer_events_;
}

}  // namespace cv::wireguard::device
