// The direction bookkeeping of the in-tunnel stack: which sides a listening socket accepts
// packets from, in which direction the first packets of a dial in progress leave, and, for every
// known flow, in which direction the stack's own packets of that flow leave. DirectionTables is
// plain data without a lock: the Stack guards it with its own.
//
// Flows learned from packets (a datagram to a bound socket, a TCP flow before it is accepted)
// are bounded. A learned flow without a packet past a timeout is idle: the stack's idle sweep
// removes it once no endpoint of the protocol stack holds it, and at the limit it gives way to a
// new flow on the same condition. A flow still in use is never evicted: when every learned flow
// is, the new flow is refused. Flows held by a socket of ours, and closed flows waiting in the
// retiring set, are bounded by the sockets themselves and never evicted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/platform/plattun/packet_context.h"

namespace cv::platstack {

using plattun::Direction;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint8_t kTransportTCP = 6;
inline constexpr std::uint8_t kTransportUDP = 17;

// The other side: "outbound" for "inbound" and the reverse.
Direction OppositeDirection(Direction direction);
// The constant equal to direction, or none for any other text.
std::optional<Direction> CanonicalDirection(Direction direction);

// Accepted incoming directions: bit 1 "inbound", bit 2 "outbound".
using DirectionMask = std::uint8_t;
inline constexpr DirectionMask kMaskInbound = 1;
inline constexpr DirectionMask kMaskOutbound = 2;

// Errors: "at least one receive direction is required", "invalid receive direction %q".
base::Result<DirectionMask> DirectionMaskFromDirections(const std::vector<Direction>& directions);
bool MaskHolds(DirectionMask mask, Direction direction);

// A listening or bound socket.
struct SocketKey {
  std::uint8_t transport = 0;
  base::Addr addr;
  std::uint16_t port = 0;
  friend bool operator==(const SocketKey&, const SocketKey&) = default;
};

// A dial in progress, before its local port is known.
struct DialKey {
  std::uint8_t transport = 0;
  base::Addr local_addr;
  base::Addr remote_addr;
  std::uint16_t remote_port = 0;
  friend bool operator==(const DialKey&, const DialKey&) = default;
};

// One flow, seen from the stack (local = the stack's side).
struct FlowKey {
  std::uint8_t transport = 0;
  base::Addr local_addr;
  std::uint16_t local_port = 0;
  base::Addr remote_addr;
  std::uint16_t remote_port = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct DialDirectionReferences {
  std::uint64_t inbound = 0;
  std::uint64_t outbound = 0;
};

struct SocketKeyHash {
  std::size_t operator()(const SocketKey& key) const noexcept;
};
struct DialKeyHash {
  std::size_t operator()(const DialKey& key) const noexcept;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept;
};

// Learned flows kept at most; flows of our own sockets (the first packets of a dial, a closed
// connection revived by a packet) may go past it.
inline constexpr std::size_t kLearnedFlowLimit = 16384;
// A learned flow without a packet for this long is idle.
inline constexpr Clock::duration kLearnedFlowIdleTimeout = std::chrono::seconds(30);

// Whether the protocol stack still holds an endpoint of exactly this flow.
using FlowEndpointHeld = std::function<bool(const FlowKey&)>;

class DirectionTables {
 public:
  explicit DirectionTables(std::size_t learned_flow_limit = kLearnedFlowLimit);
  DirectionTables(const DirectionTables&) = delete;
  DirectionTables& operator=(const DirectionTables&) = delete;

  void RegisterListener(const SocketKey& key, DirectionMask mask);
  void UnregisterListener(const SocketKey& key);
  std::optional<DirectionMask> ListenerMask(const SocketKey& key) const;

  void RegisterDial(const DialKey& key, Direction direction);
  // Lowers the count of direction (never below zero); drops the entry when both are zero.
  void UnregisterDial(const DialKey& key, Direction direction);
  std::optional<DialDirectionReferences> Dial(const DialKey& key) const;

  // The direction of the stack's packets of the flow, if known.
  std::optional<Direction> FlowDirection(const FlowKey& key) const;
  // As FlowDirection, and counts as use of the flow at now (a packet of it was sent).
  std::optional<Direction> UseFlow(const FlowKey& key, Clock::time_point now);
  // A flow that a socket of ours holds (a finished dial): never evicted, leaves the retiring set.
  void RegisterHeldFlow(const FlowKey& key, Direction direction);
  // A flow seen in a packet taken in: sets its direction, takes it out of the retiring set and
  // refreshes it. A new flow becomes a learned flow; at the limit, idle learned flows that
  // endpoint_held denies are evicted to make room (one the protocol stack still holds counts as
  // used at now). False when no room is made: the new flow is refused and not recorded.
  bool LearnFlow(const FlowKey& key, Direction direction, Clock::time_point now,
                 const FlowEndpointHeld& endpoint_held);
  // The first sent packet of a dial in progress: as LearnFlow, but never refused, as the dials
  // of our own sockets bound these flows.
  void LearnDialFlow(const FlowKey& key, Direction direction, Clock::time_point now);
  // Turns a learned flow into a held one (an accepted connection); false when unknown.
  bool HoldFlow(const FlowKey& key);
  void UnregisterFlow(const FlowKey& key);
  // Moves a known flow into the retiring set; false when the flow is unknown.
  bool RetireFlow(const FlowKey& key);

  std::vector<FlowKey> RetiringFlows() const;
  bool HasRetiringFlows() const { return !retiring_.empty(); }
  // Removes the flow when it is still retiring; true when removed.
  bool RemoveRetiringFlow(const FlowKey& key);

  // Up to max learned flows unused since before cutoff, least recently used first.
  std::vector<FlowKey> IdleLearnedFlows(Clock::time_point cutoff, std::size_t max) const;
  bool HasLearnedFlows() const { return !lru_.empty(); }
  // Removes the flow when it is still learned and unused since before cutoff; true when removed.
  bool RemoveIdleLearnedFlow(const FlowKey& key, Clock::time_point cutoff);

  // A listener, dial or flow entry exists.
  bool HasInputEndpoints() const;
  // The local ports of every listener and flow, each as InputPortKey(transport, port), in
  // ascending order: a packet to any other port has no socket or flow to take it. The version
  // changes whenever the set does.
  std::vector<std::uint32_t> InputPorts() const;
  std::uint64_t InputPortsVersion() const { return input_ports_version_; }
  std::size_t FlowCount() const { return flows_.size(); }
  std::size_t LearnedFlowCount() const { return lru_.size(); }

  // Empties every table.
  void Clear();

 private:
  enum class FlowState : std::uint8_t { kLearned, kHeld, kRetiring };
  struct FlowEntry {
    Direction direction;
    FlowState state = FlowState::kLearned;
    Clock::time_point last_used{};
    std::list<const FlowKey*>::iterator lru;  // valid while learned; front = most recent
  };
  using FlowMap = std::unordered_map<FlowKey, FlowEntry, FlowKeyHash>;

  // Takes the entry out of whatever its state's list is.
  void LeaveState(FlowMap::iterator it);
  void MakeLearned(FlowMap::iterator it, Clock::time_point now);
  // Sets the direction of a known flow and refreshes it; false when the flow is unknown.
  bool RefreshFlow(const FlowKey& key, Direction direction, Clock::time_point now);
  void AddLearnedFlow(const FlowKey& key, Direction direction, Clock::time_point now);
  // Evicts idle learned flows that endpoint_held denies until a new one fits; false when none
  // can go.
  bool MakeRoom(Clock::time_point now, const FlowEndpointHeld& endpoint_held);
  // Erases a flow entry and its port reference.
  void EraseFlow(FlowMap::iterator it);
  // Counts one more or one less entry on a local port.
  void AddPortReference(std::uint8_t transport, std::uint16_t port);
  void DropPortReference(std::uint8_t transport, std::uint16_t port);

  const std::size_t learned_flow_limit_;
  std::unordered_map<SocketKey, DirectionMask, SocketKeyHash> listeners_;
  std::unordered_map<DialKey, DialDirectionReferences, DialKeyHash> dials_;
  FlowMap flows_;
  std::unordered_set<FlowKey, FlowKeyHash> retiring_;
  // Learned flows by recency; the pointers are the keys of flows_, stable across rehashing.
  std::list<const FlowKey*> lru_;
  // Listeners and flows per InputPortKey.
  std::unordered_map<std::uint32_t, std::size_t> port_references_;
  std::uint64_t input_ports_version_ = 0;
};

// A transport (6 or 17) and port as one number, the form of DirectionTables::InputPorts.
constexpr std::uint32_t InputPortKey(std::uint8_t transport, std::uint16_t port) {
  return (std::uint32_t{transport} << 16) | port;
}

}  // namespace cv::platstack
