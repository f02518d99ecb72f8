#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "base/errno_text.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "pkg/ice/mux.h"
#include "pkg/ice/udp_net_conn.h"
#include "wireguard/conn/udp_coalesced_reader_linux.h"
#include "wireguard/conn/udp_send_linux.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::ice {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kBatch = 128;
// Datagrams per receive round; each one may hold many coalesced segments.
constexpr std::size_t kReadMessages = 32;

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
    std::size_t filled = 0;
    // Rounds whose datagrams are all dropped hand out nothing: read on until nothing waits.
    for (;;) {
      while (filled < n) {
        // Datagrams larger than their buffer are dropped and counted: a partial WireGuard
        // datagram is worth nothing.
        const auto segment = reader_.Next(packets[filled]->Storage().size());
        if (!segment) break;
        std::memcpy(packets[filled]->Storage().data(), segment->bytes.data(),
                    segment->bytes.size());
        packets[filled]->SetReceived(segment->bytes.size(), sources_[segment->datagram]);
        ++filled;
      }
      if (filled > 0 || n == 0) return filled;
      CV_ASSIGN_OR_RETURN(const std::size_t got, reader_.Read(fd_));
      if (got == 0) return std::size_t{0};
      for (std::size_t j = 0; j < got; ++j) {
        auto from = base::FromSockAddr(reinterpret_cast<const sockaddr*>(&reader_.Source(j)),
                                       reader_.SourceLength(j));
        if (from.ok()) {
          sources_[j] = RemoteKey(*from);
        } else {
          reader_.Discard(j);
        }
      }
    }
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
    const wireguard::conn::BatchSent sent =
        wireguard::conn::SendBatch(fd_, segmentation_, bufs, *resolved, send_messages_);
    if (sent.segmentation_refused) log_.Info("UDP Tx offload: false");
    if (sent.error_number != 0) return {sent.datagrams, SocketError("sendmmsg", sent.error_number)};
    return {sent.datagrams, {}};
  }

  base::Error Close() override {
    base::MutexLock lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    if (!descriptor_.is_open()) {  // paused: the socket is ours to close
      if (::close(fd_) != 0) return base::SystemError("close", errno);
      return {};
    }
    boost::system::error_code ec;
    descriptor_.cancel(ec);
    descriptor_.close(ec);
    if (ec) return base::Error::New(ec.message());
    return {};
  }

  std::uint64_t Truncated() const override { return reader_.Truncated(); }
  bool Holding() const override { return reader_.Pending(); }
  int File() const override { return fd_; }

  void PauseWaits(bool paused) override {
    base::MutexLock lock(close_mu_);
    if (closed_ || paused == !descriptor_.is_open()) return;
    if (paused) {
      descriptor_.release();  // leaves the reactor; the socket stays open
    } else {
      boost::system::error_code ec;
      descriptor_.assign(fd_, ec);
      if (ec) log_.Errorf("Watching the socket again: {}", ec.message());
    }
  }

 private:
  // An IPv6 socket sends to IPv4 peers by their mapped address.
  base::AddrPort ToFamily(const base::AddrPort& to) const {
    if (!v6_ || !to.Addr().Is4()) return to;
    return base::AddrPort(base::AddrFrom16(to.Addr().As16()), to.Port());
  }

 public:
  bool v6_ = false;
  // Segmented sends until the kernel refuses them.
  std::atomic<bool> segmentation_{true};

 private:
  int fd_;
  asio::posix::stream_descriptor descriptor_;
  logging::Logger log_;
  const wireguard::conn::SendMessagesFunc send_messages_ = ::sendmmsg;
  wireguard::conn::CoalescedReader reader_{kReadMessages};
  std::array<base::AddrPort, kReadMessages> sources_;
  std::shared_ptr<WaitSlot> wait_slot_ = std::make_shared<WaitSlot>();
  base::Mutex close_mu_;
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
  // The buffers of the tunnel's own bind: the default ones overflow between two reads of a
  // bulk transfer, and each datagram lost there is a coalesced run of segments.
  wireguard::conn::GrowSocketBuffers(fd);
  // Both offloads where the kernel has them: a zero segment size asks nothing of a send yet.
  const int zero = 0;
  const int one = 1;
  conn->segmentation_ = setsockopt(fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
  const bool coalescing = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  log.Info("Batch processing: true");
  log.Infof("UDP Tx offload: {}", conn->segmentation_.load());
  log.Infof("UDP Rx offload: {}", coalescing);
  return std::static_pointer_cast<NetConn>(conn);
}

}  // namespace cv::ice
