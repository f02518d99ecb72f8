#include "wireguard/conn/udp_socket_linux.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"

namespace cv::wireguard::conn {
namespace {

// Port 0 lets the kernel pick the IPv4 port; that port may be taken on IPv6, so try again.
constexpr int kOpenAttempts = 100;

using base::ErrnoText;
using base::SystemError;

struct SocketResult {
  int fd = -1;
  std::uint16_t port = 0;
  std::string laddr;
  int error = 0;  // errno of the failed step
  const char* op = nullptr;
};

SocketResult OpenUDPSocket(int family, std::uint16_t port, bool offloads) {
  SocketResult result;
  const auto fail = [&](const char* op) {
    result.error = errno;
    result.op = op;
    if (result.fd >= 0) ::close(result.fd);
    result.fd = -1;
    return result;
  };
  result.fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (result.fd < 0) return fail("socket");
  const int one = 1;
  if (family == AF_INET6 &&
      setsockopt(result.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0) {
    return fail("setsockopt IPV6_V6ONLY");
  }
  GrowSocketBuffers(result.fd);
  // Best effort as well: without it every datagram arrives on its own.
  if (offloads) setsockopt(result.fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
  base::SockAddr address;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    address.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_any;
    address.length = sizeof(sockaddr_in6);
  }
  if (::bind(result.fd, address.get(), address.length) < 0) return fail("bind");
  if (getsockname(result.fd, address.get(), &address.length) < 0) return fail("getsockname");
  base::Result<base::AddrPort> bound = base::FromSockAddr(address.get(), address.length);
  if (!bound.ok()) {
    errno = EAFNOSUPPORT;
    return fail("getsockname");
  }
  result.port = bound->Port();
  result.laddr = bound->String();
  return result;
}

base::Error SocketError(const char* family, std::uint16_t port, const SocketResult& failed) {
  return base::Errorf("opening {} socket on port {}: {}: {}", family, port, failed.op,
                      ErrnoText(failed.error));
}

}  // namespace

void GrowSocketBuffers(int fd) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Best effort: the forced size needs privileges, the plain one is capped by the kernel.
    if (setsockopt(fd, SOL_SOCKET, forced, &kSocketBufferSize, sizeof(int)) < 0) {
      setsockopt(fd, SOL_SOCKET, plain, &kSocketBufferSize, sizeof(int));
    }
  }
}

base::Result<EndpointPtr> NewUDPEndpoint(const base::AddrPort& dst) {
  // An IPv4-mapped destination goes out of the IPv4 socket (the IPv6 one is IPv6 only).
  base::AddrPort unmapped(dst.Addr().Unmap(), dst.Port());
  CV_ASSIGN_OR_RETURN(base::SockAddr sock_addr, base::ToSockAddr(unmapped));
  return EndpointPtr(std::make_shared<UDPEndpoint>(std::move(unmapped), sock_addr));
}

Sockets::Sockets(int fd4, std::string laddr4, int fd6, std::string laddr6, int wake, bool offloads)
    : wake_(wake) {
  v4_.fd = fd4;
  v4_.laddr = std::move(laddr4);
  v6_.fd = fd6;
  v6_.laddr = std::move(laddr6);
  v4_.segmentation = offloads;
  v6_.segmentation = offloads;
}

bool Sockets::Enter() {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void Sockets::Leave() {
  base::MutexLock lock(mu_);
  if (--active_ == 0) idle_.NotifyAll();
}

void Sockets::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  eventfd_write(wake_, 1);  // stays readable: every later poll returns at once
  idle_.Wait(lock, [&]() REQUIRES(mu_) { return active_ == 0; });
  for (int* fd : {&v4_.fd, &v6_.fd, &wake_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

base::Result<OpenedSockets> OpenSockets(std::uint16_t port, bool offloads) {
  for (int attempt = 0;; ++attempt) {
    SocketResult v4 = OpenUDPSocket(AF_INET, port, offloads);
    if (v4.fd < 0 && v4.error != EAFNOSUPPORT) return SocketError("IPv4", port, v4);
    const std::uint16_t shared_port = v4.fd >= 0 ? v4.port : port;
    SocketResult v6 = OpenUDPSocket(AF_INET6, shared_port, offloads);
    if (v6.fd < 0 && v6.error == EADDRINUSE && port == 0 && v4.fd >= 0 &&
        attempt + 1 < kOpenAttempts) {
      ::close(v4.fd);
      continue;
    }
    if (v6.fd < 0 && v6.error != EAFNOSUPPORT) {
      if (v4.fd >= 0) ::close(v4.fd);
      return SocketError("IPv6", shared_port, v6);
    }
    if (v4.fd < 0 && v6.fd < 0) return SocketError("IPv6", shared_port, v6);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int error_number = errno;
      for (int fd : {v4.fd, v6.fd}) {
        if (fd >= 0) ::close(fd);
      }
      return SystemError("eventfd", error_number);
    }
    const std::uint16_t actual_port = v4.fd >= 0 ? v4.port : v6.port;
    return OpenedSockets{std::make_shared<Sockets>(v4.fd, std::move(v4.laddr), v6.fd,
                                                   std::move(v6.laddr), wake, offloads),
                         actual_port};
  }
}

base::Error ApplyMark(Sockets& sockets, std::uint32_t mark) {
  for (int fd : {sockets.v4().fd, sockets.v6().fd}) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
      return SystemError("setsockopt SO_MARK", errno);
    }
  }
  return {};
}

}  // namespace cv::wireguard::conn
