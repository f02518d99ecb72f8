// What the device core calls of the in-tunnel extensions: the control messages (peer-closing
// notice, probes and acknowledgements), the latency measurement and the link watchdog. Their
// definitions live in the control_*, latency_* and watchdog* files; the core calls them from the
// places named below.
#pragma once

#include <cstdint>

namespace cv::wireguard::device {

struct Peer;

// Removal of a peer, Down and Close (before the bind closes): a type-5 notice when the peer runs
// and has a usable current keypair. Called with the peer table's write lock held on removal.
void SendPeerClosingNotice(Peer& peer);

// Called on the peer's sequential receiver for each valid message of its type.
void NotePeerClosing(Peer& peer);                          // type 5
void HandleLatencyProbe(Peer& peer, std::uint64_t token);  // type 6 with an 8-byte token
void HandleLatencyAck(Peer& peer, std::uint64_t token);    // type 7 with an 8-byte token
// Proof of life: consumed initiations and responses (handshake worker), keepalives, probes and
// acknowledgements (sequential receiver).
void KickLinkWatchdog(Peer& peer);

// From TimersStart and TimersStop.
void ResetLatencyProbeState(Peer& peer);

// Expiry handlers of the extensions' five timers (Peer::timers).
void ExpiredLinkWatchdog(Peer& peer);
void ExpiredLinkWatchdogProbe(Peer& peer);
void ExpiredLatencyProbePeriodic(Peer& peer);
void ExpiredLatencyProbeRetry(Peer& peer);
void ExpiredLatencyProbeTimeout(Peer& peer);

}  // namespace cv::wireguard::device
