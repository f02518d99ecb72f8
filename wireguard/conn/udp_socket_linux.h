// The sockets behind one Open of the UDP bind and the endpoints that address them. Shared by the
// bind, its receive functions and its sends, on any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "wireguard/conn/addr_endpoint.h"
#include "wireguard/conn/conn.h"

namespace cv::wireguard::conn {

class UDPEndpoint final : public AddrPortEndpoint {
 public:
  UDPEndpoint(base::AddrPort dst, base::SockAddr sock_addr)
      : AddrPortEndpoint(std::move(dst)), sock_addr_(sock_addr) {}

  const base::SockAddr& sock_addr() const { return sock_addr_; }
  bool IsV6() const { return sock_addr_.storage.ss_family == AF_INET6; }

 private:
  base::SockAddr sock_addr_;  // made once, so a send converts nothing
};

base::Result<EndpointPtr> NewUDPEndpoint(const base::AddrPort& dst);

// Room for a few batches of full-size datagrams; the kernel caps it without privileges.
inline constexpr int kSocketBufferSize = 4 << 20;
// Sets the receive and send buffers of a UDP socket to kSocketBufferSize, forced where the
// process may, else as far as the kernel allows; best effort.
void GrowSocketBuffers(int fd);

// One socket of a family. Segmentation starts on unless offloads are off, and is switched off
// for good the first time the kernel refuses it.
struct UDPSocket {
  int fd = -1;
  std::string laddr;  // the bound address as text, "0.0.0.0:51820"
  std::atomic<bool> segmentation{true};
};

// The sockets of one Open. Close wakes every call in flight through the eventfd and waits for
// them before closing the descriptors, so no call ever uses a descriptor number reused since.
class Sockets {
 public:
  Sockets(int fd4, std::string laddr4, int fd6, std::string laddr6, int wake, bool offloads);
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() { Close(); }

  UDPSocket& v4() { return v4_; }
  UDPSocket& v6() { return v6_; }
  int wake() const { return wake_; }

  // Starts a call on the sockets; false once they are closed.
  bool Enter();
  void Leave();
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar idle_;
  bool closed_ GUARDED_BY(mu_) = false;
  int active_ GUARDED_BY(mu_) = 0;
  UDPSocket v4_;
  UDPSocket v6_;
  int wake_;
};

// Ends a call that Sockets::Enter started.
class CallScope {
 public:
  explicit CallScope(Sockets& sockets) : sockets_(sockets) {}
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { sockets_.Leave(); }

 private:
  Sockets& sockets_;
};

struct OpenedSockets {
  std::shared_ptr<Sockets> sockets;
  std::uint16_t port = 0;
};

// An IPv4 and an IPv6 socket on port (0: any, the same for both); either alone when the host
// lacks the other family. With offloads both receive coalesced datagrams (UDP_GRO) where the
// kernel can and start with segmentation on.
base::Result<OpenedSockets> OpenSockets(std::uint16_t port, bool offloads);

base::Error ApplyMark(Sockets& sockets, std::uint32_t mark);

}  // namespace cv::wireguard::conn
