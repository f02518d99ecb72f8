#include "pkg/platform/platstack/lwip_core.h"

#include <array>
#include <cstring>
#include <future>
#include <mutex>

namespace cv::platstack {
namespace {

bool SameAddr(const ip_addr_t& a, const ip_addr_t& b) {
  if (IP_GET_TYPE(&a) != IP_GET_TYPE(&b)) return false;
  if (IP_IS_V6_VAL(a)) {
    return std::memcmp(ip_2_ip6(&a)->addr, ip_2_ip6(&b)->addr, sizeof(ip_2_ip6(&a)->addr)) == 0;
  }
  return ip_2_ip4(&a)->addr == ip_2_ip4(&b)->addr;
}

// A PCB bound to bound_addr takes packets to local: the same address, or the any address of
// the packet's family (or of both families).
bool LocalMatches(const ip_addr_t& bound_addr, const ip_addr_t& local) {
  if (ip_addr_isany(&bound_addr)) {
    return IP_GET_TYPE(&bound_addr) == IPADDR_TYPE_ANY ||
           IP_GET_TYPE(&bound_addr) == IP_GET_TYPE(&local);
  }
  return SameAddr(bound_addr, local);
}

template <class Pcb>
bool ExactMatch(const Pcb* pcb, const ip_addr_t& local, std::uint16_t local_port,
                const ip_addr_t& remote, std::uint16_t remote_port) {
  return pcb->local_port == local_port && pcb->remote_port == remote_port &&
         SameAddr(pcb->local_ip, local) && SameAddr(pcb->remote_ip, remote);
}

bool HasTcpEndpoint(const ip_addr_t& local, std::uint16_t local_port, const ip_addr_t& remote,
                    std::uint16_t remote_port, bool exact_only) {
  for (const tcp_pcb* pcb : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (; pcb != nullptr; pcb = pcb->next) {
      if (ExactMatch(pcb, local, local_port, remote, remote_port)) return true;
    }
  }
  if (exact_only) return false;
  for (const tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port == local_port && LocalMatches(pcb->local_ip, local)) return true;
  }
  return false;
}

bool HasUdpEndpoint(const ip_addr_t& local, std::uint16_t local_port, const ip_addr_t& remote,
                    std::uint16_t remote_port, bool exact_only) {
  for (const udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
    if ((pcb->flags & UDP_FLAGS_CONNECTED) != 0) {
      if (ExactMatch(pcb, local, local_port, remote, remote_port)) return true;
    } else if (!exact_only && pcb->local_port == local_port && LocalMatches(pcb->local_ip, local)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void StartLwip() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::promise<void> ready;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }
CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

ip_addr_t ToLwipAddr(const base::Addr& addr) {
  ip_addr_t out{};
  if (addr.Is4()) {
    const std::array<std::uint8_t, 4> bytes = addr.As4();
    IP_ADDR4(&out, bytes[0], bytes[1], bytes[2], bytes[3]);
  } else {
    const std::array<std::uint8_t, 16> bytes = addr.As16();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, bytes.data(), bytes.size());
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

base::Addr FromLwipAddr(const ip_addr_t& addr) {
  if (IP_IS_V6_VAL(addr)) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), ip_2_ip6(&addr)->addr, bytes.size());
    return base::AddrFrom16(bytes);
  }
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &ip_2_ip4(&addr)->addr, bytes.size());
  return base::AddrFrom4(bytes);
}

u8_t LwipTypeOf(const base::Addr& addr) { return addr.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6; }

std::string LwipErrorText(err_t err) {
  switch (err) {
    case ERR_OK:
      return "ok";
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "buffer error";
    case ERR_TIMEOUT:
      return "timeout";
    case ERR_RTE:
      return "no route to host";
    case ERR_INPROGRESS:
      return "operation in progress";
    case ERR_VAL:
      return "illegal value";
    case ERR_WOULDBLOCK:
      return "operation would block";
    case ERR_USE:
      return "address in use";
    case ERR_ALREADY:
      return "already connecting";
    case ERR_ISCONN:
      return "already connected";
    case ERR_CONN:
      return "not connected";
    case ERR_IF:
      return "low-level netif error";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_RST:
      return "connection reset";
    case ERR_CLSD:
      return "connection closed";
    case ERR_ARG:
      return "illegal argument";
    default:
      return "lwip error " + std::to_string(err);
  }
}

base::Error LwipError(err_t err) { return base::Error::New(LwipErrorText(err)); }

bool HasLwipEndpoint(std::uint8_t transport, const ip_addr_t& local, std::uint16_t local_port,
                     const ip_addr_t& remote, std::uint16_t remote_port, bool exact_only) {
  if (transport == IP_PROTO_TCP) {
    return HasTcpEndpoint(local, local_port, remote, remote_port, exact_only);
  }
  if (transport == IP_PROTO_UDP) {
    return HasUdpEndpoint(local, local_port, remote, remote_port, exact_only);
  }
  return false;
}

void BindListenersToNetifLocked(const ip_addr_t& local, const netif* nif) {
  for (tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (SameAddr(pcb->local_ip, local)) pcb->netif_idx = netif_get_index(nif);
  }
}

void AbortTimeWaitPcbsLocked(const ip_addr_t& local) {
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr;) {
    tcp_pcb* next = pcb->next;
    if (SameAddr(pcb->local_ip, local)) tcp_abort(pcb);
    pcb = next;
  }
}

}  // namespace cv::platstack
