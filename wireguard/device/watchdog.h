// The link watchdog of one peer: decides from authenticated control-plane traffic (handshakes,
// keepalives, probes and their acknowledgements) whether the link to the peer is alive. Each such
// message kicks it: the link goes up and a deadline of T is armed, with a probe point at 2T/3 so
// that a live but quiet peer is asked for an acknowledgement before the deadline. The deadline
// passing, or the peer announcing that it closes, takes the link down. Every change of the link
// flag is decided by one atomic swap and publishes exactly one event.
//
// The functions act on the peer through a LinkWatchdogHost; they are called from handshake
// workers, the peer's sequential receiver and timer handlers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "wireguard/device/peer_event.h"

namespace cv::wireguard::device {

// T: 0 (watchdog off) for multiplier 0; otherwise multiplier times the persistent keepalive
// interval, or times Keepalive-Timeout when no persistent keepalive is set.
std::chrono::nanoseconds LinkWatchdogTimeout(std::uint32_t multiplier,
                                             std::uint32_t persistent_keepalive_seconds);
// The probe point 2T/3, in whole nanoseconds.
std::chrono::nanoseconds LinkWatchdogProbeDelay(std::chrono::nanoseconds timeout);

// What the watchdog needs of its peer and device.
class LinkWatchdogHost {
 public:
  // The peer is running and its device is up.
  virtual bool Running() const = 0;
  // The device's multiplier and the peer's persistent keepalive interval, read at each use.
  virtual std::uint32_t Multiplier() const = 0;
  virtual std::uint32_t PersistentKeepaliveSeconds() const = 0;
  virtual std::atomic<bool>& LinkUp() = 0;
  // Never wait for a running handler.
  virtual void ArmDeadline(std::chrono::nanoseconds delay) = 0;
  virtual void DisarmDeadline() = 0;
  virtual void ArmProbe(std::chrono::nanoseconds delay) = 0;
  virtual void DisarmProbe() = 0;
  virtual void Emit(PeerEventType type) = 0;
  // Sends one probe with a fresh token; its acknowledgement kicks the watchdog.
  virtual void SendProbe() = 0;

 protected:
  ~LinkWatchdogHost() = default;
};

// Proof of life: link up ("up" event when it was down), deadline and probe point re-armed. With
// the watchdog off both timers are disarmed and the link flag stays as it is.
void KickLinkWatchdog(LinkWatchdogHost& host);
// The deadline passed with no proof of life: link down ("down" event when it was up).
void ExpiredLinkWatchdog(LinkWatchdogHost& host);
// The probe point: asks a quiet peer for an acknowledgement. Not re-armed here; the next kick
// arms it again.
void ExpiredLinkWatchdogProbe(LinkWatchdogHost& host);
// The peer said it is closing: link down at once, also while the watchdog is off.
void NotePeerClosing(LinkWatchdogHost& host);

}  // namespace cv::wireguard::device
