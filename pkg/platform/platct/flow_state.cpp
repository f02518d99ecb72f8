#include "pkg/platform/platct/flow_state.h"

#include <optional>

#include "pkg/platform/platct/adaptive_mutex.h"
#include "pkg/platform/platct/errors.h"

namespace cv::platct {
namespace {

using platpacket::Packet;

base::Duration TimeoutOf(const FlowState& flow, const FlowTimeouts& timeouts) {
  switch (TimeoutClassOf(flow)) {
    case TimeoutTCPHandshake:
      return timeouts.tcp_handshake;
    case TimeoutTCPEstablished:
      return timeouts.tcp_established;
    case TimeoutTCPClosing:
      return timeouts.tcp_closing;
    case TimeoutTCPClosed:
      return timeouts.tcp_closed;
    case TimeoutUDP:
      return timeouts.udp;
    case TimeoutICMPEcho:
      return timeouts.icmp_echo;
    case TimeoutNumeric:
      break;
  }
  return timeouts.numeric;
}

TCPFINFlags FINFlagOf(Direction direction) {
  return direction == DirectionForward ? kFINForward : kFINReply;
}

// The state that the segment (its flags, whether it carries data) leaves the flow in, or none
// when the state rejects it.
std::optional<TCPState> NextTCPState(TCPState state, TCPFINFlags& fins, Direction direction,
                                     platpacket::TCPFlags flags, bool has_payload) {
  const bool forward = direction == DirectionForward;
  const bool syn = (flags & platpacket::kTCPFlagSYN) != 0;
  const bool fin = (flags & platpacket::kTCPFlagFIN) != 0;
  switch (state) {
    case TCPStateSynSent:
      if (forward && platpacket::IsOpeningSYN(flags)) return state;  // retransmitted SYN
      if (!forward && platpacket::IsSYNACK(flags)) return TCPStateSynReceived;
      return std::nullopt;
    case TCPStateSynReceived:
      if (forward && platpacket::IsOpeningSYN(flags)) return state;
      if (forward && platpacket::IsPlainACK(flags)) return TCPStateEstablished;
      if (!forward && platpacket::IsSYNACK(flags)) return state;  // retransmitted SYN-ACK
      return std::nullopt;
    case TCPStateEstablished:
      if (syn) return std::nullopt;
      if (fin) {
        fins |= FINFlagOf(direction);
        return TCPStateFinWait;
      }
      return state;
    case TCPStateFinWait:
      if (syn) return std::nullopt;
      if (fin) {
        fins |= FINFlagOf(direction);
        return fins == (kFINForward | kFINReply) ? TCPStateClosing : state;
      }
      return state;  // data of the half-open side
    case TCPStateClosing:
      if (syn) return std::nullopt;
      if (platpacket::IsPlainACK(flags) && !has_payload) return TCPStateClosed;
      if (fin) return state;  // retransmitted FIN
      return std::nullopt;
    case TCPStateClosed:
      if (!has_payload && platpacket::HasOnlyClosingTCPFlags(flags)) return state;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

base::Result<bool> AdvanceTCP(FlowState& flow, Direction direction, base::Time now,
                              const Packet& packet, const FlowTimeouts& timeouts) {
  // The flags alone: a TCPPacket view would copy the whole record.
  if (!packet.HasTCPHeader() || platpacket::HasInvalidTCPFlags(packet.tcp_flags)) {
    return ErrUnsupportedTrackingProtocol;
  }
  if ((packet.tcp_flags & platpacket::kTCPFlagRST) != 0 && flow.tcp_state != TCPStateClosed) {
    flow.tcp_state = TCPStateClosed;
    Refresh(flow, now, timeouts);
    return true;
  }
  TCPFINFlags fins = flow.tcp_fins;
  const std::optional<TCPState> next =
      NextTCPState(flow.tcp_state, fins, direction, packet.tcp_flags, !packet.payload.empty());
  if (!next) return ErrInvalidTrackingState;
  const bool closed = *next == TCPStateClosed && flow.tcp_state != TCPStateClosed;
  flow.tcp_state = *next;
  flow.tcp_fins = fins;
  Refresh(flow, now, timeouts);
  return closed;
}

}  // namespace

std::string_view String(TCPState state) {
  switch (state) {
    case TCPStateSynSent:
      return "syn-sent";
    case TCPStateSynReceived:
      return "syn-received";
    case TCPStateEstablished:
      return "established";
    case TCPStateFinWait:
      return "fin-wait";
    case TCPStateClosing:
      return "closing";
    case TCPStateClosed:
      return "closed";
    case TCPStateNone:
      break;
  }
  return "";
}

void Lease::Lock() {
  for (int i = 0; i < kSpinsBeforeBlocking; ++i) {
    if (!held_.load(std::memory_order_relaxed) && TryLock()) return;
    CpuRelax();
  }
  base::MutexLock lock(mu_);
  // Registering as a waiter before the last try pairs with Unlock's release before its look at
  // the waiters (both sequentially consistent): one of the two always sees the other.
  waiters_.fetch_add(1);
  released_.Wait(lock, [this] { return TryLock(); });
  waiters_.fetch_sub(1);
}

bool Lease::TryLock() {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true);
}

void Lease::Unlock() {
  held_.store(false);
  if (waiters_.load() > 0) {
    base::MutexLock lock(mu_);
    released_.NotifyOne();
  }
}

void FlowControl::Lock(LeaseSet set) {
  if ((set & kLeaseForward) != 0) leases[0].Lock();
  if ((set & kLeaseReply) != 0) leases[1].Lock();
}

bool FlowControl::TryLock(LeaseSet set) {
  if ((set & kLeaseForward) != 0 && !leases[0].TryLock()) return false;
  if ((set & kLeaseReply) != 0 && !leases[1].TryLock()) {
    if ((set & kLeaseForward) != 0) leases[0].Unlock();
    return false;
  }
  return true;
}

void FlowControl::Unlock(LeaseSet set) {
  if ((set & kLeaseReply) != 0) leases[1].Unlock();
  if ((set & kLeaseForward) != 0) leases[0].Unlock();
}

base::Result<Tuple> NewFlowTuple(const Packet& packet) {
  if (packet.fragment_offset != 0) return ErrUnsupportedTrackingProtocol;
  base::Result<Tuple> tuple = TupleFromPacket(packet);
  if (!tuple.ok()) return tuple;
  switch (tuple->kind) {
    case KindICMPEcho:
      if (tuple->echo_reply) return ErrInvalidTrackingState;
      return tuple;
    case KindTCP: {
      if (platpacket::HasInvalidTCPFlags(packet.tcp_flags)) return ErrUnsupportedTrackingProtocol;
      if (!platpacket::IsOpeningSYN(packet.tcp_flags)) return ErrInvalidTrackingState;
      return tuple;
    }
    default:
      return tuple;
  }
}

base::Result<bool> AdvanceExisting(FlowState& flow, Direction direction, base::Time now,
                                   const Packet& packet, const FlowTimeouts& timeouts) {
  switch (flow.identity->forward_tuple.kind) {
    case KindUDP:
    case KindNumeric:
      Refresh(flow, now, timeouts);
      return false;
    case KindICMPEcho: {
      const std::optional<platpacket::ICMPPacket> icmp = packet.AsICMPPacket();
      const bool fits =
          icmp && (direction == DirectionForward ? icmp->IsEchoRequest() : icmp->IsEchoReply());
      if (!fits) return ErrInvalidTrackingState;
      Refresh(flow, now, timeouts);
      return false;
    }
    case KindTCP:
      return AdvanceTCP(flow, direction, now, packet, timeouts);
  }
  return ErrUnsupportedTrackingProtocol;
}

TimeoutClass TimeoutClassOf(const FlowState& flow) {
  switch (flow.identity->forward_tuple.kind) {
    case KindTCP:
      switch (flow.tcp_state) {
        case TCPStateSynSent:
        case TCPStateSynReceived:
          return TimeoutTCPHandshake;
        case TCPStateFinWait:
        case TCPStateClosing:
          return TimeoutTCPClosing;
        case TCPStateClosed:
          return TimeoutTCPClosed;
        default:
          return TimeoutTCPEstablished;
      }
    case KindUDP:
      return TimeoutUDP;
    case KindICMPEcho:
      return TimeoutICMPEcho;
    default:
      return TimeoutNumeric;
  }
}

void Refresh(FlowState& flow, base::Time now, const FlowTimeouts& timeouts) {
  flow.expires_at = now.Add(TimeoutOf(flow, timeouts));
}

}  // namespace cv::platct
