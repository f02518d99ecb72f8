#include "wireguard/device/watchdog.h"

#include "wireguard/device/peer.h"  // kKeepaliveTimeout

namespace cv::wireguard::device {
namespace {

std::chrono::nanoseconds TimeoutOf(const LinkWatchdogHost& host) {
  return LinkWatchdogTimeout(host.Multiplier(), host.PersistentKeepaliveSeconds());
}

// Takes the link down; the caller decided that it may.
void MarkDown(LinkWatchdogHost& host) {
  if (host.LinkUp().exchange(false)) {
    host.DisarmProbe();
    host.Emit(PeerEventType::kDown);
  }
}

}  // namespace

std::chrono::nanoseconds LinkWatchdogTimeout(std::uint32_t multiplier,
                                             std::uint32_t persistent_keepalive_seconds) {
  if (multiplier == 0) return std::chrono::nanoseconds::zero();
  const std::chrono::nanoseconds base = persistent_keepalive_seconds != 0
                                            ? std::chrono::seconds(persistent_keepalive_seconds)
                                            : std::chrono::nanoseconds(kKeepaliveTimeout);
  return base * multiplier;
}

std::chrono::nanoseconds LinkWatchdogProbeDelay(std::chrono::nanoseconds timeout) {
  return timeout * 2 / 3;
}

void KickLinkWatchdog(LinkWatchdogHost& host) {
  if (!host.Running()) return;
  const std::chrono::nanoseconds timeout = TimeoutOf(host);
  if (timeout <= std::chrono::nanoseconds::zero()) {
    host.DisarmDeadline();
    host.DisarmProbe();
    return;
  }
  if (!host.LinkUp().exchange(true)) host.Emit(PeerEventType::kUp);
  host.ArmDeadline(timeout);
  const std::chrono::nanoseconds probe_delay = LinkWatchdogProbeDelay(timeout);
  if (probe_delay > std::chrono::nanoseconds::zero()) {
    host.ArmProbe(probe_delay);
  } else {
    host.DisarmProbe();
  }
}

void ExpiredLinkWatchdog(LinkWatchdogHost& host) {
  if (!host.Running() || TimeoutOf(host) <= std::chrono::nanoseconds::zero()) return;
  MarkDown(host);
}

void ExpiredLinkWatchdogProbe(LinkWatchdogHost& host) {
  if (!host.Running() || TimeoutOf(host) <= std::chrono::nanoseconds::zero()) return;
  if (host.LinkUp().load()) host.SendProbe();
}

void NotePeerClosing(LinkWatchdogHost& host) { MarkDown(host); }

}  // namespace cv::wireguard::device
