#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/errno_text.h"
#include "base/netip.h"
#include "wireguard/conn/addr_endpoint.h"
#include "wireguard/conn/packet_pool.h"
#include "wireguard/conn/udp_bind.h"

namespace cv::wireguard::conn {
namespace {

constexpr std::size_t kBatch = kUDPBindBatchSize;
// Port 0 lets the kernel pick the IPv4 port; that port may be taken on IPv6, so try again.
constexpr int kOpenAttempts = 100;
// Room for a few batches of full-size datagrams; the kernel caps it without privileges.
constexpr int kSocketBufferSize = 4 << 20;
constexpr std::size_t kEndpointCacheSize = 16;

using base::ErrnoText;
using base::SystemError;

class UDPEndpoint final : public AddrPortEndpoint {
 public:
  UDPEndpoint(base::AddrPort dst, base::SockAddr sock_addr)
      : AddrPortEndpoint(std::move(dst)), sock_addr_(sock_addr) {}

  const base::SockAddr& sock_addr() const { return sock_addr_; }
  bool IsV6() const { return sock_addr_.storage.ss_family == AF_INET6; }

 private:
  base::SockAddr sock_addr_;  // made once, so a send converts nothing
};

base::Result<EndpointPtr> NewUDPEndpoint(const base::AddrPort& dst) {
  // An IPv4-mapped destination goes out of the IPv4 socket (the IPv6 one is IPv6 only).
  base::AddrPort unmapped(dst.Addr().Unmap(), dst.Port());
  CV_ASSIGN_OR_RETURN(base::SockAddr sock_addr, base::ToSockAddr(unmapped));
  return EndpointPtr(std::make_shared<UDPEndpoint>(std::move(unmapped), sock_addr));
}

// Endpoints of recent sources, so that a received packet normally costs no allocation.
class EndpointCache {
 public:
  // The endpoint of a received source address; empty for an address of another family.
  EndpointPtr Find(const sockaddr_storage& address, socklen_t length) {
    for (const Entry& entry : entries_) {
      if (entry.endpoint && entry.length == length &&
          std::memcmp(&entry.address, &address, length) == 0) {
        return entry.endpoint;
      }
    }
    base::Result<base::AddrPort> source =
        base::FromSockAddr(reinterpret_cast<const sockaddr*>(&address), length);
    if (!source.ok()) return nullptr;
    Entry& entry = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    entry.address = address;
    entry.length = length;
    base::SockAddr sock_addr;
    std::memcpy(&sock_addr.storage, &address, length);
    sock_addr.length = length;
    entry.endpoint = std::make_shared<UDPEndpoint>(*source, sock_addr);
    return entry.endpoint;
  }

 private:
  struct Entry {
    sockaddr_storage address{};
    socklen_t length = 0;
    EndpointPtr endpoint;
  };
  std::array<Entry, kEndpointCacheSize> entries_;
  std::size_t next_ = 0;
};

// The sockets of one Open. Close wakes every call in flight through the eventfd and waits for
// them before closing the descriptors, so no call ever uses a descriptor number reused since.
class Sockets {
 public:
  Sockets(int fd4, int fd6, int wake) : fd4_(fd4), fd6_(fd6), wake_(wake) {}
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() { Close(); }

  int fd4() const { return fd4_; }
  int fd6() const { return fd6_; }
  int wake() const { return wake_; }

  // Starts a call on the sockets; false once they are closed.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    eventfd_write(wake_, 1);  // stays readable: every later poll returns at once
    idle_.wait(lock, [&] { return active_ == 0; });
    for (int* fd : {&fd4_, &fd6_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
  int fd4_;
  int fd6_;
  int wake_;
};

class CallScope {
 public:
  explicit CallScope(Sockets& sockets) : sockets_(sockets) {}
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() { sockets_.Leave(); }

 private:
  Sockets& sockets_;
};

// State of one receive function, reused by every call (one task calls it at a time).
class Receiver {
 public:
  Receiver(std::shared_ptr<Sockets> sockets, int fd, std::shared_ptr<PacketPool> pool)
      : sockets_(std::move(sockets)), fd_(fd), pool_(std::move(pool)) {}

  base::Result<std::size_t> Receive(std::span<BorrowedPacket*> slots) {
    const std::size_t n = std::min(slots.size(), kBatch);
    if (n == 0) return std::size_t{0};
    if (!sockets_->Enter()) return ErrClosed;
    CallScope scope(*sockets_);
    for (std::size_t i = 0; i < n; ++i) packets_[i] = pool_->Get();
    std::size_t filled = 0;
    base::Error err;
    // Rounds in which every datagram is dropped hand out nothing: wait for the next ones.
    while (filled == 0 && !err) {
      err = Wait();
      if (!err) err = ReceiveRound(slots, n, filled);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (packets_[i] != nullptr) pool_->Put(packets_[i]);
    }
    if (filled > 0) return filled;
    return err;
  }

 private:
  // Blocks until the socket is readable or the sockets are closed.
  base::Error Wait() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {sockets_->wake(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return SystemError("poll", errno);
      }
      if (fds[1].revents != 0) return ErrClosed;
      return {};
    }
  }

  // One recvmmsg into the first n packets; each one handed out moves to slots[filled++].
  base::Error ReceiveRound(std::span<BorrowedPacket*> slots, std::size_t n, std::size_t& filled) {
    Prepare(n);
    const int got = recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
      return SystemError("recvmmsg", errno);
    }
    for (int j = 0; j < got; ++j) {
      const msghdr& header = msgs_[j].msg_hdr;
      if (header.msg_flags & MSG_TRUNC) continue;  // larger than any message of the engine
      EndpointPtr from = cache_.Find(names_[j], header.msg_namelen);
      if (!from) continue;
      packets_[j]->SetReceived(msgs_[j].msg_len, std::move(from));
      slots[filled++] = packets_[j];
      packets_[j] = nullptr;
    }
    return {};
  }

  void Prepare(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      iovs_[i] = {packets_[i]->Buffer().data(), PooledPacket::kCapacity};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(names_[i]);
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::shared_ptr<Sockets> sockets_;
  int fd_;
  std::shared_ptr<PacketPool> pool_;
  std::array<PooledPacket*, kBatch> packets_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iovs_{};
  std::array<sockaddr_storage, kBatch> names_{};
  EndpointCache cache_;
};

struct SocketResult {
  int fd = -1;
  std::uint16_t port = 0;
  int error = 0;  // errno of the failed step
  const char* op = nullptr;
};

SocketResult OpenUDPSocket(int family, std::uint16_t port) {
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
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    // Best effort: the forced size needs privileges, the plain one is capped by the kernel.
    if (setsockopt(result.fd, SOL_SOCKET, forced, &kSocketBufferSize, sizeof(int)) < 0) {
      setsockopt(result.fd, SOL_SOCKET, plain, &kSocketBufferSize, sizeof(int));
    }
  }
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
  result.port = family == AF_INET
                    ? ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port)
                    : ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
  return result;
}

base::Error SocketError(const char* family, std::uint16_t port, const SocketResult& failed) {
  return base::Errorf("opening {} socket on port {}: {}: {}", family, port, failed.op,
                      ErrnoText(failed.error));
}

struct OpenedSockets {
  std::shared_ptr<Sockets> sockets;
  std::uint16_t port = 0;
};

base::Result<OpenedSockets> OpenSockets(std::uint16_t port) {
  for (int attempt = 0;; ++attempt) {
    SocketResult v4 = OpenUDPSocket(AF_INET, port);
    if (v4.fd < 0 && v4.error != EAFNOSUPPORT) return SocketError("IPv4", port, v4);
    const std::uint16_t shared_port = v4.fd >= 0 ? v4.port : port;
    SocketResult v6 = OpenUDPSocket(AF_INET6, shared_port);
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
    return OpenedSockets{std::make_shared<Sockets>(v4.fd, v6.fd, wake),
                         v4.fd >= 0 ? v4.port : v6.port};
  }
}

base::Error ApplyMark(const Sockets& sockets, std::uint32_t mark) {
  for (int fd : {sockets.fd4(), sockets.fd6()}) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
      return SystemError("setsockopt SO_MARK", errno);
    }
  }
  return {};
}

base::Error SendBatch(int fd, std::span<const std::span<const std::uint8_t>> bufs,
                      const UDPEndpoint& dst) {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  const base::SockAddr& address = dst.sock_addr();
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    iovs[i] = {const_cast<std::uint8_t*>(bufs[i].data()), bufs[i].size()};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(address.get());
    msgs[i].msg_hdr.msg_namelen = address.length;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < bufs.size()) {
    // Never waits for room in the socket's send buffer: the callers run on the executor. What
    // finds it full is lost (EAGAIN), as on a congested path.
    const int n =
        sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(bufs.size() - sent), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("sending to {}: {}", dst.DstToString(), ErrnoText(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

class UDPBind final : public Bind {
 public:
  ~UDPBind() override { Close().IgnoreError(); }

  int BatchSize() const override { return kUDPBindBatchSize; }

  base::Error Close() override {
    std::shared_ptr<Sockets> sockets;
    {
      std::lock_guard lock(mu_);
      sockets = std::move(sockets_);
    }
    if (sockets) sockets->Close();  // outside mu_: it waits for sends in flight
    return {};
  }

  base::Result<OpenResult> Open(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    if (sockets_) return base::Error::New("bind is already open");
    CV_ASSIGN_OR_RETURN(OpenedSockets opened, OpenSockets(port));
    if (mark_ != 0) {
      if (base::Error err = ApplyMark(*opened.sockets, mark_)) {
        opened.sockets->Close();
        return err;
      }
    }
    OpenResult result;
    result.actual_port = opened.port;
    const std::pair<int, const char*> receivers[] = {{opened.sockets->fd4(), "receiveIPv4"},
                                                     {opened.sockets->fd6(), "receiveIPv6"}};
    for (const auto& [fd, name] : receivers) {
      if (fd < 0) continue;
      auto receiver = std::make_shared<Receiver>(opened.sockets, fd, pool_);
      result.receive_funcs.push_back(ReceiveBorrowedFunc{
          name, [receiver](std::span<BorrowedPacket*> slots) { return receiver->Receive(slots); }});
    }
    sockets_ = std::move(opened.sockets);
    return result;
  }

  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    CV_ASSIGN_OR_RETURN(base::AddrPort dst, base::ParseAddrPort(text));
    return NewUDPEndpoint(dst);
  }

  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const EndpointPtr& endpoint) override {
    const auto* dst = dynamic_cast<const UDPEndpoint*>(endpoint.get());
    if (dst == nullptr) return base::Error::New("endpoint is not a UDP endpoint");
    std::shared_ptr<Sockets> sockets;
    {
      std::lock_guard lock(mu_);
      sockets = sockets_;
    }
    if (!sockets || !sockets->Enter()) return ErrClosed;
    CallScope scope(*sockets);
    const int fd = dst->IsV6() ? sockets->fd6() : sockets->fd4();
    if (fd < 0) {
      return base::Errorf("no {} socket to send to {}", dst->IsV6() ? "IPv6" : "IPv4",
                          dst->DstToString());
    }
    for (std::size_t start = 0; start < bufs.size(); start += kBatch) {
      CV_RETURN_IF_ERROR(
          SendBatch(fd, bufs.subspan(start, std::min(kBatch, bufs.size() - start)), *dst));
    }
    return {};
  }

  base::Error SetMark(std::uint32_t mark) override {
    std::lock_guard lock(mu_);
    if (sockets_) CV_RETURN_IF_ERROR(ApplyMark(*sockets_, mark));
    mark_ = mark;
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Sockets> sockets_;  // while open
  std::uint32_t mark_ = 0;
  // Shared by every Open: packets lent before a Close are released into it afterwards.
  const std::shared_ptr<PacketPool> pool_ = PacketPool::New();
};

}  // namespace

std::unique_ptr<Bind> NewUDPBind() { return std::make_unique<UDPBind>(); }

}  // namespace cv::wireguard::conn
