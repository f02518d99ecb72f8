#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/errno_text.h"
#include "base/executor.h"
#include "base/netip.h"
#include "pkg/ice/mux.h"
#include "pkg/ice/udp_net_conn.h"

namespace cv::ice {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kBatch = 128;

// Memory for the one read wait a connection has outstanding. Asio's own handler cache is per
// thread, and the wait is armed on one executor thread and completed on another, so without
// this every wait would go to the heap.
struct WaitSlot {
  alignas(std::max_align_t) std::array<std::byte, 512> storage;
  std::atomic<bool> in_use{false};
};

template <class T>
struct WaitSlotAllocator {
  using value_type = T;
  explicit WaitSlotAllocator(WaitSlot* s) noexcept : slot(s) {}
  template <class U>
  WaitSlotAllocator(const WaitSlotAllocator<U>& other) noexcept : slot(other.slot) {}  // NOLINT

  T* allocate(std::size_t n) {
    if (sizeof(T) * n <= slot->storage.size() && alignof(T) <= alignof(std::max_align_t) &&
        !slot->in_use.exchange(true)) {
      return reinterpret_cast<T*>(slot->storage.data());
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, std::size_t) noexcept {
    if (reinterpret_cast<std::byte*>(p) == slot->storage.data()) {
      slot->in_use.store(false);
    } else {
      ::operator delete(p);
    }
  }
  friend bool operator==(const WaitSlotAllocator& a, const WaitSlotAllocator& b) {
    return a.slot == b.slot;
  }

  WaitSlot* slot;
};

class UDPNetConn : public NetConn {
 public:
  UDPNetConn(int fd, logging::Logger log)
      : fd_(fd), descriptor_(base::Executor::Get().io(), fd), log_(std::move(log)) {}
  ~UDPNetConn() override { Close().IgnoreError(); }  // nothing to report to

  base::Result<std::size_t> ReadBatch(std::span<ReceivedPacket*> packets) override {
    const std::size_t n = std::min(packets.size(), kBatch);
    if (n == 0) return std::size_t{0};
    for (std::size_t i = 0; i < n; ++i) {
      const auto storage = packets[i]->Storage();
      iovs_[i] = {storage.data(), storage.size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(names_[i]);
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
      got = recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return base::SystemError("recvmmsg", errno);
    }
    // Datagrams cut short by their buffer are dropped and counted: a partial WireGuard
    // datagram is worth nothing.
    std::size_t filled = 0;
    for (int j = 0; j < got; ++j) {
      const msghdr& header = msgs_[j].msg_hdr;
      auto from =
          base::FromSockAddr(reinterpret_cast<const sockaddr*>(&names_[j]), header.msg_namelen);
      if ((header.msg_flags & MSG_TRUNC) != 0 || !from.ok()) {
        truncated_.fetch_add((header.msg_flags & MSG_TRUNC) != 0 ? 1 : 0);
        continue;
      }
      // Keep the filled ones at the front; the buffers themselves trade places.
      if (filled != static_cast<std::size_t>(j)) std::swap(packets[filled], packets[j]);
      packets[filled]->SetReceived(msgs_[j].msg_len, RemoteKey(*from));
      ++filled;
    }
    return filled;
  }

  void WaitReadable(ReadyFn ready) override {
    // The handler keeps the slot alive until Asio has given its memory back.
    descriptor_.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_allocator(
            WaitSlotAllocator<void>(wait_slot_.get()),
            [ready = std::move(ready), slot = wait_slot_](const boost::system::error_code& ec) {
              (*ready)(ec ? base::Error::New(ec.message()) : base::Error());
            }));
  }

  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                    const base::AddrPort& to) override {
    CV_ASSIGN_OR_RETURN(base::SockAddr addr, base::ToSockAddr(ToFamily(to)));
    const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, addr.get(), addr.length);
    if (n < 0) return SocketError("sendto", errno);
    return static_cast<std::size_t>(n);
  }

  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) override {
    if (bufs.empty()) return {0, {}};
    auto resolved = base::ToSockAddr(ToFamily(to));
    if (!resolved.ok()) return {0, resolved.error()};
    const base::SockAddr& addr = *resolved;
    std::size_t sent = 0;
    while (sent < bufs.size()) {
      const std::size_t n = std::min(bufs.size() - sent, kBatch);
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iovs;
      for (std::size_t i = 0; i < n; ++i) {
        iovs[i] = {const_cast<std::uint8_t*>(bufs[sent + i].data()), bufs[sent + i].size()};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(addr.get());
        msgs[i].msg_hdr.msg_namelen = addr.length;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {sent, SocketError("sendmmsg", errno)};
      }
      sent += static_cast<std::size_t>(got);
    }
    return {sent, {}};
  }

  base::Error Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ec;
    descriptor_.cancel(ec);
    descriptor_.close(ec);
    if (ec) return base::Error::New(ec.message());
    return {};
  }

  std::uint64_t Truncated() const override { return truncated_.load(); }

 private:
  // An IPv6 socket sends to IPv4 peers by their mapped address.
  base::AddrPort ToFamily(const base::AddrPort& to) const {
    if (!v6_ || !to.Addr().Is4()) return to;
    return base::AddrPort(base::AddrFrom16(to.Addr().As16()), to.Port());
  }

 public:
  bool v6_ = false;

 private:
  int fd_;
  asio::posix::stream_descriptor descriptor_;
  logging::Logger log_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iovs_{};
  std::array<sockaddr_storage, kBatch> names_{};
  std::atomic<std::uint64_t> truncated_{0};
  std::shared_ptr<WaitSlot> wait_slot_ = std::make_shared<WaitSlot>();
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::shared_ptr<NetConn>> NewUDPNetConn(int fd, logging::Logger log) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::SystemError("making the socket non-blocking", errno);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) {
    return base::SystemError("getsockname", errno);
  }
  auto conn = std::make_shared<UDPNetConn>(fd, log);
  conn->v6_ = local.ss_family == AF_INET6;
  log.Info("Batch processing: true");
  log.Info("UDP Tx offload: false");
  log.Info("UDP Rx offload: false");
  return std::static_pointer_cast<NetConn>(conn);
}

}  // namespace cv::ice
