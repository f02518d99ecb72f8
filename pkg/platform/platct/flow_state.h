// The flow record of the connection tracker and the rules that a packet applies to it: which
// packets may open a flow, which fit an existing flow, the TCP state machine and the renewal of
// the expiry. The rules take no locks and change only the record they are given (the tracker's
// private copy inside a transaction), so a rejected packet changes nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/platform/platct/adaptive_mutex.h"
#include "pkg/platform/platct/flow_timeouts.h"
#include "pkg/platform/platct/tuple.h"
#include "pkg/platform/platpacket/packet.h"

namespace cv::platct {

using FlowID = std::uint64_t;

// A flow's tuples on the tunnel side, after source NAT; {forward, its reverse} untranslated.
struct WireMapping {
  Tuple forward{};
  Tuple reply{};  // always Forward.Reverse()

  friend bool operator==(const WireMapping&, const WireMapping&) = default;
};

// Committed packets and their bytes, by direction.
struct TrafficSnapshot {
  std::uint64_t forward_packets = 0;
  std::uint64_t forward_bytes = 0;
  std::uint64_t reverse_packets = 0;
  std::uint64_t reverse_bytes = 0;

  friend bool operator==(const TrafficSnapshot&, const TrafficSnapshot&) = default;
};

enum TCPState : std::uint8_t {
  TCPStateNone = 0,  // not a TCP flow
  TCPStateSynSent = 1,
  TCPStateSynReceived = 2,
  TCPStateEstablished = 3,
  TCPStateFinWait = 4,
  TCPStateClosing = 5,
  TCPStateClosed = 6,
};

// "", "syn-sent", "syn-received", "established", "fin-wait", "closing", "closed"; "" for any
// other value.
std::string_view String(TCPState state);

// The directions in which a FIN has been accepted.
using TCPFINFlags = std::uint8_t;
inline constexpr TCPFINFlags kFINForward = 1;
inline constexpr TCPFINFlags kFINReply = 2;

// An exclusive lock that any thread may release: a transaction can end on another thread than
// the one that began it, which a std::mutex does not allow. Waiters spin briefly, then block.
class Lease {
 public:
  void Lock();
  bool TryLock();
  void Unlock();

 private:
  std::atomic<bool> held_{false};
  std::atomic<int> waiters_{0};  // blocked in Lock
  base::Mutex mu_;               // for released_ alone: the lease's state is atomic
  base::CondVar released_;
};

// Which of a flow's leases a holder has.
using LeaseSet = std::uint8_t;
inline constexpr LeaseSet kLeaseForward = 1;
inline constexpr LeaseSet kLeaseReply = 2;
inline constexpr LeaseSet kLeaseBoth = kLeaseForward | kLeaseReply;

inline LeaseSet LeaseOf(Direction direction) {
  return direction == DirectionForward ? kLeaseForward : kLeaseReply;
}

// Shared by every version of one flow's record. Each direction has a lease, held by a
// transaction on a packet of that direction from its begin to its commit or abort, so that a
// flow's outgoing data and incoming acknowledgements do not wait for each other. A packet that
// changes what both directions are judged by (the TCP state, the FINs seen) and an ICMP error
// hold both leases; so do removals. Leases are taken forward first.
struct FlowControl {
  std::array<Lease, 2> leases;  // forward, reply
  // Guards the flow's current version pointer against a publish by the other direction.
  AdaptiveMutex state_mu;
  std::atomic<bool> closing{false};  // set by the remover that owns the flow's removal

  // Takes the leases of set, forward first.
  void Lock(LeaseSet set);
  // Takes every lease of set or none, without waiting.
  bool TryLock(LeaseSet set);
  void Unlock(LeaseSet set);
};

// What never changes during a flow's life, shared by every version of its record so that an
// update copies only the few fields that do change.
struct FlowIdentity {
  Tuple forward_tuple{};  // the original tuple of the packet that opened the flow
  Tuple reply_tuple{};    // its reverse
  platct::WireMapping wire_mapping{};
  platpacket::Packet forward_packet{};  // the opening packet without byte views
  // The tracker's shard numbers of the original forward and reply tuples and the wire forward
  // and reply tuples, in that order.
  std::array<std::size_t, 4> shards{};
  // The wire mapping differs from {forward_tuple, reply_tuple}; set with the shards.
  bool translated = false;
};

// One version of a flow record. A published version never changes: an update works on a copy.
struct FlowState {
  FlowID id = 0;  // 0 until committed
  std::uint64_t generation = 0;
  std::uint64_t version = 0;  // 1 when created, plus one per committed update
  std::shared_ptr<FlowControl> control{};
  std::shared_ptr<const FlowIdentity> identity{};
  base::Time expires_at{};  // live while the caller's time is before it
  TCPState tcp_state = TCPStateNone;
  TCPFINFlags tcp_fins = 0;
  TrafficSnapshot traffic{};
};

// The tuple of the flow that the packet may open: every udp and numeric packet, an ICMP echo
// request (a reply gives ErrInvalidTrackingState) and a TCP opening SYN (other segments give
// ErrInvalidTrackingState, contradictory flags ErrUnsupportedTrackingProtocol).
base::Result<Tuple> NewFlowTuple(const platpacket::Packet& packet);

// Advances the flow by one packet in the given direction and renews its expiry; true when the
// packet moved a TCP flow into "closed". ErrInvalidTrackingState for a packet that the flow's
// state does not allow, ErrUnsupportedTrackingProtocol for one this machine cannot follow; a
// rejected packet leaves the record as it was. timeouts must be normalised.
base::Result<bool> AdvanceExisting(FlowState& flow, Direction direction, base::Time now,
                                   const platpacket::Packet& packet, const FlowTimeouts& timeouts);

// Which of the FlowTimeouts applies to a flow, by its kind and TCP state.
enum TimeoutClass : std::uint8_t {
  TimeoutTCPHandshake = 0,
  TimeoutTCPEstablished = 1,
  TimeoutTCPClosing = 2,
  TimeoutTCPClosed = 3,
  TimeoutUDP = 4,
  TimeoutICMPEcho = 5,
  TimeoutNumeric = 6,
};
inline constexpr std::size_t kTimeoutClassCount = 7;

TimeoutClass TimeoutClassOf(const FlowState& flow);

// expiresAt = now + the timeout of the flow's kind and TCP state.
void Refresh(FlowState& flow, base::Time now, const FlowTimeouts& timeouts);

}  // namespace cv::platct
