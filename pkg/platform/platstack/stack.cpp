#include "pkg/platform/platstack/stack.h"

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/platstack/link_endpoint.h"
#include "pkg/platform/platstack/lwip_core.h"
#include "pkg/platform/platstack/sockets.h"

namespace cv::platstack {
namespace {

bool IsNATReservedPort(std::uint16_t port) {
  return port >= kNATReservedPortFirst && port <= kNATReservedPortLast;
}

std::uint32_t LinkMTUFor(int mtu) {
  if (mtu <= 0 || mtu > kDefaultMTU) return kDefaultMTU;
  return static_cast<std::uint32_t>(mtu);
}

// The destination of an IP packet, read from its header alone; invalid when there is none.
base::Addr PacketDestination(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    return base::AddrFrom4({packet[16], packet[17], packet[18], packet[19]});
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), packet.data() + 24, bytes.size());
    return base::AddrFrom16(bytes);
  }
  return {};
}

// The InputPortKey of a TCP or UDP packet whose transport header follows the IP header at once
// (IPv4 without a fragment offset, IPv6 without extension headers), read without a parse; none
// for any other packet, which the parse then decides on.
std::optional<std::uint32_t> PeekInputPortKey(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  std::size_t header = 0;
  std::uint8_t protocol = 0;
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    const bool later_fragment = ((packet[6] & 0x1F) | packet[7]) != 0;
    if (later_fragment) return std::nullopt;
    header = std::size_t{packet[0] & 0x0Fu} * 4;
    protocol = packet[9];
  } else if (version == 6 && packet.size() >= 40) {
    header = 40;
    protocol = packet[6];
  } else {
    return std::nullopt;
  }
  if (header < 20 || (protocol != kTransportTCP && protocol != kTransportUDP) ||
      packet.size() < header + 4) {
    return std::nullopt;
  }
  const auto port = static_cast<std::uint16_t>(packet[header + 2] << 8 | packet[header + 3]);
  return InputPortKey(protocol, port);
}

std::optional<std::uint8_t> TransportOf(const platpacket::Packet& packet) {
  if (packet.family != platpacket::kFamilyIPv4 && packet.family != platpacket::kFamilyIPv6) {
    return std::nullopt;
  }
  if (packet.protocol == platpacket::kProtocolTCP) return kTransportTCP;
  if (packet.protocol == platpacket::kProtocolUDP) return kTransportUDP;
  return std::nullopt;
}

ip4_addr_t IPv4Mask(int bits) {
  ip4_addr_t mask{};
  mask.addr = bits <= 0 ? 0 : lwip_htonl(~std::uint32_t{0} << (32 - bits));
  return mask;
}

}  // namespace

Stack::Stack(int mtu, logging::Logger log, std::size_t learned_flow_limit)
    : log_(std::move(log)),
      link_(std::make_unique<LinkEndpoint>(log_, LinkMTUFor(mtu))),
      core_(std::make_unique<CoreState>()),
      tables_(learned_flow_limit),
      fast_state_(std::make_shared<const FastState>()) {
  link_->SetInjector(this);
  link_->SetDirectionResolver(
      [this](std::span<const std::uint8_t> packet) { return OutputDirectionForPacket(packet); });
  core_->on_accepted = [this](const FlowKey& key) { HoldAcceptedFlow(key); };
  core_->on_abandoned = [this](const FlowKey& key)
                            REQUIRES(kLwipCore) { ReleaseAbandonedFlow(key); };
}

Stack::~Stack() { Close().IgnoreError(); }

base::Result<std::shared_ptr<Stack>> New(int mtu, logging::Logger log,
                                         std::size_t learned_flow_limit) {
  StartLwip();
  return std::make_shared<Stack>(mtu, std::move(log), learned_flow_limit);
}

std::uint32_t Stack::LinkMTU() const { return link_->MTU(); }

std::size_t Stack::FlowDirectionCount() const {
  base::ReaderLock lock(mu_);
  return tables_.FlowCount();
}

std::uint64_t Stack::RefusedFlowPackets() const {
  base::ReaderLock lock(mu_);
  return refused_flow_packets_;
}

base::Error Stack::InjectTunnelPacket(Direction direction, std::span<const std::uint8_t> packet) {
  return LocalEndpointBase::InjectTunnelPacket(direction, packet);
}

// --- local addresses ---

namespace {

// Adds a netif carrying prefix's address.
base::Result<std::unique_ptr<netif>> AddNetifLocked(const base::Prefix& prefix, void* link)
    REQUIRES(kLwipCore) {
  auto nif = std::make_unique<netif>();
  *nif = netif{};
  const base::Addr& addr = prefix.Addr();
  if (addr.Is4()) {
    const ip_addr_t ip = ToLwipAddr(addr);
    const ip4_addr_t mask = IPv4Mask(prefix.Bits());
    const ip4_addr_t gateway{};
    if (netif_add(nif.get(), ip_2_ip4(&ip), &mask, &gateway, link, &LinkEndpoint::InitNetif,
                  &ip_input) == nullptr) {
      return base::Error::New("lwip refused the interface");
    }
  } else {
    if (netif_add_noaddr(nif.get(), link, &LinkEndpoint::InitNetif, &ip_input) == nullptr) {
      return base::Error::New("lwip refused the interface");
    }
    const ip_addr_t ip = ToLwipAddr(addr);
    netif_ip6_addr_set(nif.get(), 0, ip_2_ip6(&ip));
    netif_ip6_addr_set_state(nif.get(), 0, IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(nif.get());
  netif_set_up(nif.get());
  return nif;
}

void RemoveNetifLocked(netif* nif) REQUIRES(kLwipCore) {
  netif_set_down(nif);
  netif_remove(nif);  // aborts the connections on its address
}

// lwIP routes packets of sockets bound to no particular address by its default netif: one of
// ours, IPv4 first.
void UpdateDefaultNetifLocked(const CoreState& core) REQUIRES(kLwipCore) {
  netif* chosen = nullptr;
  for (const auto& [addr, nif] : core.netifs) {
    if (chosen == nullptr || addr.Is4()) chosen = nif.get();
    if (addr.Is4()) break;
  }
  netif_set_default(chosen);
}

}  // namespace

base::Error Stack::SetLocalPrefixes(const std::vector<base::Prefix>& prefixes) {
  base::MutexLock serial(prefixes_mu_);
  std::map<base::Addr, base::Prefix> current;
  {
    base::ReaderLock lock(mu_);
    if (closed_) return ErrClosed;
    current = local_prefixes_;
  }
  std::map<base::Addr, base::Prefix> wanted;
  for (const base::Prefix& prefix : prefixes) {
    if (prefix.IsValid()) wanted[prefix.Addr()] = prefix;
  }
  if (wanted == current) return {};

  base::Error result;
  std::map<base::Addr, base::Prefix> next = current;
  {
    // mu_ is not held here: lwIP's thread may be sending, which needs it.
    CoreLock core;
    for (const auto& [addr, prefix] : current) {
      auto it = wanted.find(addr);
      auto nif = core_->netifs.find(addr);
      if (it == wanted.end()) {
        if (nif != core_->netifs.end()) {
          RemoveNetifLocked(nif->second.get());
          core_->netifs.erase(nif);
        }
        next.erase(addr);
      } else if (it->second != prefix) {
        // Only the length changed: the address stays, and so do its connections.
        if (addr.Is4() && nif != core_->netifs.end()) {
          const ip4_addr_t mask = IPv4Mask(it->second.Bits());
          netif_set_netmask(nif->second.get(), &mask);
        }
        next[addr] = it->second;
      }
    }
    for (const auto& [addr, prefix] : wanted) {
      if (next.contains(addr)) continue;
      base::Result<std::unique_ptr<netif>> nif = AddNetifLocked(prefix, link_.get());
      if (!nif.ok()) {
        result = base::Errorf("add platstack address {}: {}", prefix.String(), nif.error());
        break;
      }
      BindListenersToNetifLocked(ToLwipAddr(addr), nif->get());
      core_->netifs[addr] = std::move(nif).value();
      next[addr] = prefix;
    }
    UpdateDefaultNetifLocked(*core_);
  }
  base::MutexLock lock(mu_);
  local_prefixes_ = std::move(next);
  UpdateFastStateLocked();
  return result;
}

void Stack::UpdateFastStateLocked() {
  const bool has_input = !closed_ && tables_.HasInputEndpoints();
  const std::shared_ptr<const FastState> current = LoadFastState();
  const bool same_addrs =
      current->local_addrs.size() == local_prefixes_.size() &&
      std::equal(local_prefixes_.begin(), local_prefixes_.end(), current->local_addrs.begin(),
                 [](const auto& entry, const base::Addr& addr) { return entry.first == addr; });
  const std::uint64_t ports_version = tables_.InputPortsVersion();
  if (current->closed == closed_ && current->has_input_endpoints == has_input && same_addrs &&
      current->input_ports_version == ports_version) {
    return;  // the packet path would see no change
  }
  auto next = std::make_shared<FastState>();
  next->closed = closed_;
  next->has_input_endpoints = has_input;
  for (const auto& entry : local_prefixes_) next->local_addrs.push_back(entry.first);
  next->input_ports = tables_.InputPorts();
  next->input_ports_version = ports_version;
  fast_state_.store(std::move(next), std::memory_order_release);
}

// --- the packet path ---

plattun::Disposition Stack::ProcessLocalTunnelPacket(Direction direction,
                                                     std::span<const std::uint8_t> packet,
                                                     base::Time /*now*/) {
  const std::optional<Direction> arriving = CanonicalDirection(direction);
  if (!arriving) return plattun::DispositionContinue;
  const std::shared_ptr<const FastState> fast = LoadFastState();
  if (fast->closed || !fast->has_input_endpoints) return plattun::DispositionContinue;
  const base::Addr destination = PacketDestination(packet);
  if (!destination.IsValid() || std::find(fast->local_addrs.begin(), fast->local_addrs.end(),
                                          destination) == fast->local_addrs.end()) {
    return plattun::DispositionContinue;
  }
  // Most traffic to the node's address is for the host: spare it the parse.
  if (const std::optional<std::uint32_t> key = PeekInputPortKey(packet);
      key && !std::binary_search(fast->input_ports.begin(), fast->input_ports.end(), *key)) {
    return plattun::DispositionContinue;
  }

  const base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(packet);
  if (!parsed.ok() || !parsed.value().has_ports) return plattun::DispositionContinue;
  const platpacket::Packet& pkt = parsed.value();
  const std::optional<std::uint8_t> transport = TransportOf(pkt);
  if (!transport) return plattun::DispositionContinue;
  // Without a listener or flow on the port the direction check below refuses it anyway.
  if (!std::binary_search(fast->input_ports.begin(), fast->input_ports.end(),
                          InputPortKey(*transport, pkt.dst_port))) {
    return plattun::DispositionContinue;
  }

  const FlowKey flow{*transport, pkt.dst, pkt.dst_port, pkt.src, pkt.src_port};
  CoreLock core;
  auto nif = core_->netifs.find(pkt.dst);
  if (nif == core_->netifs.end()) return plattun::DispositionContinue;
  if (!HasLwipEndpoint(*transport, ToLwipAddr(pkt.dst), pkt.dst_port, ToLwipAddr(pkt.src),
                       pkt.src_port, /*exact_only=*/false)) {
    return plattun::DispositionContinue;
  }
  if (!AllowPacketDirection(flow, SocketKey{*transport, pkt.dst, pkt.dst_port}, *arriving)) {
    return plattun::DispositionContinue;
  }
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      // The core lock is held, so the eviction may ask lwIP which flows it still holds.
      if (!tables_.LearnFlow(flow, OppositeDirection(*arriving), Clock::now(),
                             &LwipHoldsFlowLocked)) {
        ++refused_flow_packets_;
        return plattun::DispositionDrop;
      }
      UpdateFastStateLocked();
      ScheduleIdleSweepLocked();
    }
  }
  link_->DeliverInbound(nif->second.get(), packet);
  return plattun::DispositionConsumed;
}

bool Stack::AllowPacketDirection(const FlowKey& flow, const SocketKey& socket,
                                 Direction direction) {
  base::ReaderLock lock(mu_);
  if (std::optional<Direction> stored = tables_.FlowDirection(flow)) {
    return direction == OppositeDirection(*stored);
  }
  if (std::optional<DirectionMask> mask = tables_.ListenerMask(socket)) {
    return MaskHolds(*mask, direction);
  }
  return false;
}

std::optional<Direction> Stack::OutputDirectionForPacket(std::span<const std::uint8_t> packet) {
  const base::Result<platpacket::Packet> parsed = platpacket::ParsePacket(packet);
  if (!parsed.ok() || !parsed.value().has_ports) return std::nullopt;
  const platpacket::Packet& pkt = parsed.value();
  if (pkt.family == platpacket::kFamilyIPv4 && IsNATReservedPort(pkt.src_port)) {
    base::ReaderLock lock(mu_);
    if (local_prefixes_.contains(pkt.src)) return std::nullopt;
  }
  const std::optional<std::uint8_t> transport = TransportOf(pkt);
  if (!transport) return std::nullopt;

  base::MutexLock lock(mu_);
  const FlowKey flow{*transport, pkt.src, pkt.src_port, pkt.dst, pkt.dst_port};
  const Clock::time_point now = Clock::now();
  if (std::optional<Direction> direction = tables_.UseFlow(flow, now)) return direction;
  if (std::optional<DialDirectionReferences> dial =
          tables_.Dial(DialKey{*transport, pkt.src, pkt.dst, pkt.dst_port})) {
    if (dial->inbound > 0 && dial->outbound > 0) {
      log_.Debugf(
          "platstack.Stack: outputDirectionForPacket: ambiguous dial direction for packet "
          "(inbound={} outbound={})",
          dial->inbound, dial->outbound);
      return std::nullopt;
    }
    const Direction direction =
        dial->inbound > 0 ? plattun::kDirectionInbound : plattun::kDirectionOutbound;
    tables_.LearnDialFlow(flow, direction, now);
    UpdateFastStateLocked();
    ScheduleIdleSweepLocked();
    return direction;
  }
  log_.Debugf(
      "platstack.Stack: outputDirectionForPacket: no direction found for packet (closed={} "
      "flowDirections={})",
      closed_, tables_.FlowCount());
  return std::nullopt;
}

// --- sockets ---

namespace {

base::Error CheckListenAddress(std::string_view protocol, const base::AddrPort& local) {
  if (!local.IsValid())
    return base::Errorf("invalid {} listen address {}", protocol, local.String());
  if (local.Addr().Is4() && IsNATReservedPort(local.Port())) {
    return base::Errorf("{} listen address {} uses tunnel NAT reserved port range", protocol,
                        local.String());
  }
  return {};
}

base::Result<Direction> CheckDial(std::string_view protocol, const base::Addr& local,
                                  const base::AddrPort& remote, Direction direction) {
  if (!local.IsValid())
    return base::Errorf("invalid local {} address {}", protocol, local.String());
  if (!remote.IsValid()) {
    return base::Errorf("invalid remote {} address {}", protocol, remote.String());
  }
  std::optional<Direction> canonical = CanonicalDirection(direction);
  if (!canonical) {
    return base::Errorf("invalid {} dial direction {}", protocol, base::Quote(direction));
  }
  return *canonical;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Stack::ListenTCP(const base::Context& /*ctx*/,
                                                         const base::AddrPort& local,
                                                         const std::vector<Direction>& directions) {
  CV_RETURN_IF_ERROR(CheckListenAddress("TCP", local));
  CV_ASSIGN_OR_RETURN(const DirectionMask mask, DirectionMaskFromDirections(directions));
  std::weak_ptr<Stack> weak = weak_from_this();
  AcceptHookFactory accept_hook = [weak](const base::AddrPort& conn_local,
                                         const base::AddrPort& conn_remote) -> CloseHook {
    const FlowKey flow{kTransportTCP, conn_local.Addr(), conn_local.Port(), conn_remote.Addr(),
                       conn_remote.Port()};
    return [weak, flow] {
      if (auto stack = weak.lock()) stack->RetireFlowDirection(flow);
    };
  };
  ListenerCloseHook close_hook = [weak](const base::AddrPort& bound) {
    if (auto stack = weak.lock()) {
      stack->UnregisterListenerDirections(SocketKey{kTransportTCP, bound.Addr(), bound.Port()});
    }
  };
  base::Result<std::unique_ptr<Listener>> listener =
      ListenTcp(*core_, local, std::move(accept_hook), std::move(close_hook));
  if (!listener.ok())
    return base::Errorf("platstack listen tcp {}: {}", local.String(), listener.error());
  const base::AddrPort bound = listener.value()->Addr();
  RegisterListenerDirections(SocketKey{kTransportTCP, bound.Addr(), bound.Port()}, mask);
  return listener;
}

base::Result<std::unique_ptr<PacketConn>> Stack::ListenUDP(
    const base::Context& /*ctx*/, const base::AddrPort& local,
    const std::vector<Direction>& directions) {
  CV_RETURN_IF_ERROR(CheckListenAddress("UDP", local));
  CV_ASSIGN_OR_RETURN(const DirectionMask mask, DirectionMaskFromDirections(directions));
  std::weak_ptr<Stack> weak = weak_from_this();
  ListenerCloseHook close_hook = [weak](const base::AddrPort& bound) {
    if (auto stack = weak.lock()) {
      stack->UnregisterListenerDirections(SocketKey{kTransportUDP, bound.Addr(), bound.Port()});
    }
  };
  base::Result<std::unique_ptr<PacketConn>> socket =
      ListenUdp(*core_, local, std::move(close_hook));
  if (!socket.ok())
    return base::Errorf("platstack listen udp {}: {}", local.String(), socket.error());
  const base::AddrPort bound = socket.value()->LocalAddr();
  RegisterListenerDirections(SocketKey{kTransportUDP, bound.Addr(), bound.Port()}, mask);
  return socket;
}

base::Result<std::unique_ptr<Conn>> Stack::DialTCP(const base::Context& ctx,
                                                   const base::Addr& local,
                                                   const base::AddrPort& remote,
                                                   Direction direction) {
  CV_ASSIGN_OR_RETURN(const Direction dial_direction, CheckDial("TCP", local, remote, direction));
  const DialKey dial{kTransportTCP, local, remote.Addr(), remote.Port()};
  RegisterDialDirection(dial, dial_direction);
  return FinishDialTCP(dial, dial_direction, remote, DialTcp(ctx, *core_, local, remote));
}

void Stack::AsyncDialTCP(const base::Context& ctx, const base::Addr& local,
                         const base::AddrPort& remote, Direction direction,
                         AsyncHandler<std::unique_ptr<Conn>> handler) {
  base::Result<Direction> checked = CheckDial("TCP", local, remote, direction);
  if (!checked.ok()) {
    return PostResult<std::unique_ptr<Conn>>(std::move(handler), checked.error());
  }
  const Direction dial_direction = checked.value();
  const DialKey dial{kTransportTCP, local, remote.Addr(), remote.Port()};
  RegisterDialDirection(dial, dial_direction);
  AsyncDialTcp(ctx, *core_, local, remote,
               [weak = weak_from_this(), dial, dial_direction, remote,
                handler = std::move(handler)](base::Result<std::unique_ptr<HookedConn>> conn) {
                 std::shared_ptr<Stack> stack = weak.lock();
                 if (!stack) return handler(ErrClosed);
                 handler(stack->FinishDialTCP(dial, dial_direction, remote, std::move(conn)));
               });
}

base::Result<std::unique_ptr<Conn>> Stack::FinishDialTCP(
    const DialKey& dial, Direction dial_direction, const base::AddrPort& remote,
    base::Result<std::unique_ptr<HookedConn>> conn) {
  if (!conn.ok()) {
    UnregisterDialDirection(dial, dial_direction);
    return base::Errorf("platstack dial tcp {} -> {}: {}", dial.local_addr.String(),
                        remote.String(), conn.error());
  }
  const FlowKey flow{kTransportTCP, dial.local_addr, conn.value()->LocalAddr().Port(),
                     remote.Addr(), remote.Port()};
  RegisterFlowDirection(dial_direction, flow);
  UnregisterDialDirection(dial, dial_direction);
  conn.value()->SetCloseHook([weak = weak_from_this(), flow] {
    if (auto stack = weak.lock()) stack->RetireFlowDirection(flow);
  });
  return std::unique_ptr<Conn>(std::move(conn).value());
}

base::Result<std::unique_ptr<Conn>> Stack::DialUDP(const base::Context& /*ctx*/,
                                                   const base::Addr& local,
                                                   const base::AddrPort& remote,
                                                   Direction direction) {
  CV_ASSIGN_OR_RETURN(const Direction dial_direction, CheckDial("UDP", local, remote, direction));
  const DialKey dial{kTransportUDP, local, remote.Addr(), remote.Port()};
  RegisterDialDirection(dial, dial_direction);
  base::Result<std::unique_ptr<HookedConn>> conn = DialUdp(*core_, local, remote);
  if (!conn.ok()) {
    UnregisterDialDirection(dial, dial_direction);
    return base::Errorf("platstack dial udp {} -> {}: {}", local.String(), remote.String(),
                        conn.error());
  }
  const FlowKey flow{kTransportUDP, local, conn.value()->LocalAddr().Port(), remote.Addr(),
                     remote.Port()};
  RegisterFlowDirection(dial_direction, flow);
  UnregisterDialDirection(dial, dial_direction);
  conn.value()->SetCloseHook([weak = weak_from_this(), flow] {
    if (auto stack = weak.lock()) stack->UnregisterFlowDirection(flow);
  });
  return std::unique_ptr<Conn>(std::move(conn).value());
}

// --- Close ---

base::Error Stack::Close() {
  base::MutexLock serial(prefixes_mu_);
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    log_.Debug(
        "platstack.Stack: Close() called — the user-space stack is shutting down and all socket "
        "writes will fail");
    closed_ = true;
    tables_.Clear();
    UpdateFastStateLocked();
  }
  // The link refuses sends from here on, so what lwIP sends while we tear down (resets of
  // aborted connections) never reaches the direction resolver.
  link_->Close();
  CoreLock core;
  core_->closed = true;
  std::unordered_map<PcbSocket*, std::shared_ptr<PcbSocket>> sockets;
  sockets.swap(core_->sockets);
  for (const auto& [raw, socket] : sockets) socket->DetachLocked();
  for (const auto& [addr, nif] : core_->netifs) {
    const ip_addr_t local = ToLwipAddr(addr);
    AbortTimeWaitPcbsLocked(local);
    RemoveNetifLocked(nif.get());
  }
  core_->netifs.clear();
  return {};
}

}  // namespace cv::platstack
