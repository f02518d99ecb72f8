// Stack: the in-tunnel user-space TCP/IP endpoint (lwIP underneath). It answers on a few tunnel
// addresses (the node's tunnel address, the DNS address 100.100.0.53) for services inside the
// agent, without any socket of the host. As a local packet endpoint of the packet-processing
// tunnel device it takes the packets that one of its sockets should receive from the allowed
// side, and sends its own packets back through the device: "inbound" to the host's adapter,
// "outbound" towards the peers, chosen per flow.
//
// Every method is safe from any thread, and so are the sockets it returns. The tunnel component
// owns the one Stack of a profile run: New, SetLocalPrefixes, register with the tunnel device
// registry, then sockets; at the end unregister and Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/platform/platstack/conn.h"
#include "pkg/platform/platstack/directions.h"
#include "pkg/platform/platstack/lwip_core.h"
#include "pkg/platform/plattun/local_endpoint_base.h"

namespace cv::platstack {

// The link MTU when New is given zero or less.
inline constexpr int kDefaultMTU = 65535;
// IPv4 listen ports refused, and never sent from, on local addresses: the tunnel source NAT's.
inline constexpr std::uint16_t kNATReservedPortFirst = 22000;
inline constexpr std::uint16_t kNATReservedPortLast = 32767;

class HookedConn;
class LinkEndpoint;
struct CoreState;

class Stack final : public plattun::LocalEndpointBase,
                    public plattun::PacketInjector,
                    public std::enable_shared_from_this<Stack> {
 public:
  // Use New.
  Stack(int mtu, logging::Logger log, std::size_t learned_flow_limit);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Makes the local addresses exactly those of prefixes (invalid ones skipped; for one address
  // the last prefix wins). Errors: ErrClosed, "add platstack address %s: %v".
  base::Error SetLocalPrefixes(const std::vector<base::Prefix>& prefixes);

  // A listener on local (port 0: one of ours) that accepts packets arriving in the given
  // directions. Errors: "invalid TCP listen address %s", "TCP listen address %s uses tunnel NAT
  // reserved port range", the direction errors, "platstack listen tcp %s: %w".
  base::Result<std::unique_ptr<Listener>> ListenTCP(const base::Context& ctx,
                                                    const base::AddrPort& local,
                                                    const std::vector<Direction>& directions);
  // As ListenTCP, with "UDP"/"udp" in the texts.
  base::Result<std::unique_ptr<PacketConn>> ListenUDP(const base::Context& ctx,
                                                      const base::AddrPort& local,
                                                      const std::vector<Direction>& directions);
  // A connection from local (an ephemeral port 20000-20999) whose packets leave in direction.
  // Errors: "invalid local TCP address %s", "invalid remote TCP address %s", "invalid TCP dial
  // direction %q", "platstack dial tcp %s -> %s: %w".
  base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const base::Addr& local,
                                              const base::AddrPort& remote, Direction direction);
  // As DialTCP, completing on the executor.
  void AsyncDialTCP(const base::Context& ctx, const base::Addr& local, const base::AddrPort& remote,
                    Direction direction, AsyncHandler<std::unique_ptr<Conn>> handler);
  // A connected datagram socket; the context is not used. Texts say "UDP"/"udp".
  base::Result<std::unique_ptr<Conn>> DialUDP(const base::Context& ctx, const base::Addr& local,
                                              const base::AddrPort& remote, Direction direction);

  // DispositionConsumed when one of the stack's sockets takes the packet; DispositionDrop when
  // it would, but the packet starts a flow that the full flow table refuses (counted in
  // RefusedFlowPackets); else DispositionContinue. Packets to no local address, or to a port
  // that no socket or flow of the stack uses, take no lock.
  plattun::Disposition ProcessLocalTunnelPacket(Direction direction,
                                                std::span<const std::uint8_t> packet,
                                                base::Time now) override;

  // Sends a packet of the stack's own through the tunnel device it is attached to.
  base::Error InjectTunnelPacket(Direction direction,
                                 std::span<const std::uint8_t> packet) override;

  // Ends the stack for good: sockets fail, tables empty, lwIP lets go of its netifs and PCBs.
  // Later calls do nothing. Always succeeds.
  base::Error Close();

  // The MTU of the stack's link.
  std::uint32_t LinkMTU() const;
  // The flows whose direction the stack keeps, and the packets dropped because their new flow
  // found the table full of flows in use.
  std::size_t FlowDirectionCount() const;
  std::uint64_t RefusedFlowPackets() const;

 private:
  // An immutable snapshot read without locks on the packet path.
  struct FastState {
    bool closed = false;
    bool has_input_endpoints = false;
    std::vector<base::Addr> local_addrs;
    // DirectionTables::InputPorts at input_ports_version.
    std::vector<std::uint32_t> input_ports;
    std::uint64_t input_ports_version = 0;
  };

  // The direction bookkeeping and error text of a TCP dial's outcome.
  base::Result<std::unique_ptr<Conn>> FinishDialTCP(const DialKey& dial, Direction dial_direction,
                                                    const base::AddrPort& remote,
                                                    base::Result<std::unique_ptr<HookedConn>> conn);

  std::optional<Direction> OutputDirectionForPacket(std::span<const std::uint8_t> packet);
  bool AllowPacketDirection(const FlowKey& flow, const SocketKey& socket, Direction direction);

  // Direction bookkeeping; each takes mu_ itself.
  void RegisterListenerDirections(const SocketKey& key, DirectionMask mask);
  void UnregisterListenerDirections(const SocketKey& key);
  void RegisterDialDirection(const DialKey& key, Direction direction);
  void UnregisterDialDirection(const DialKey& key, Direction direction);
  void RegisterFlowDirection(Direction direction, const FlowKey& key);
  void UnregisterFlowDirection(const FlowKey& key);
  void RetireFlowDirection(const FlowKey& key);
  void HoldAcceptedFlow(const FlowKey& key);
  // A connection that Accept will never hand out is gone.
  void ReleaseAbandonedFlow(const FlowKey& key) REQUIRES(kLwipCore);
  void SweepRetiringFlowDirections();
  void SweepIdleFlowDirections();
  // Whether lwIP has a PCB of exactly this flow (a listener matching by wildcard does not
  // count).
  static bool LwipHoldsFlowLocked(const FlowKey& key) REQUIRES(kLwipCore);
  // Keeps only the flows that lwIP no longer holds. Takes the core lock.
  std::vector<FlowKey> FlowsWithoutEndpoint(std::vector<FlowKey> flows);
  void ScheduleIdleSweepLocked() REQUIRES(mu_);

  // Publishes a new snapshot when the packet path would see a change. mu_ held for writing.
  void UpdateFastStateLocked() REQUIRES(mu_);
  std::shared_ptr<const FastState> LoadFastState() const {
    return fast_state_.load(std::memory_order_acquire);
  }

  const logging::Logger log_;
  const std::unique_ptr<LinkEndpoint> link_;
  // Guarded by the core lock; the socket factories are handed it and take that lock themselves.
  const std::unique_ptr<CoreState> core_;

  // Serialises SetLocalPrefixes and Close, which enter the core without holding mu_.
  base::Mutex prefixes_mu_ ACQUIRED_BEFORE(mu_);

  mutable base::SharedMutex mu_;
  std::map<base::Addr, base::Prefix> local_prefixes_ GUARDED_BY(mu_);
  DirectionTables tables_ GUARDED_BY(mu_);
  bool flow_retirement_scheduled_ GUARDED_BY(mu_) = false;
  bool idle_sweep_scheduled_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::uint64_t refused_flow_packets_ GUARDED_BY(mu_) = 0;

  std::atomic<std::shared_ptr<const FastState>> fast_state_;
};

// A new, open stack; a missing logger (the default Logger) discards everything. The link MTU
// is mtu, or kDefaultMTU when mtu is zero or negative (at most 65535). Tests give a small
// learned_flow_limit.
base::Result<std::shared_ptr<Stack>> New(int mtu, logging::Logger log = {},
                                         std::size_t learned_flow_limit = kLearnedFlowLimit);

}  // namespace cv::platstack
