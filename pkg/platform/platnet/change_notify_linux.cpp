#include "pkg/platform/platnet/change_notify_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "base/executor.h"
#include "base/mutex.h"
#include "pkg/platform/platnet/netlink_linux.h"

namespace cv::platnet {
namespace {

namespace asio = boost::asio;

// Waits for the socket on the process's executor, serialised on a strand; the pending wait holds
// the reader, so it lives until the wait ends after Stop.
class GroupReader : public std::enable_shared_from_this<GroupReader> {
 public:
  GroupReader(NetlinkSocket socket, int wait_fd, std::function<void()> on_change)
      : socket_(std::move(socket)),
        strand_(asio::make_strand(base::Executor::Get().io())),
        readable_(strand_, wait_fd),
        on_change_(std::move(on_change)) {}

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Arm(); });
  }

  // No on_change call begins after it returns; one running is waited for.
  void Stop() {
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->readable_.cancel(); });
  }

 private:
  void Arm() {
    readable_.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand_, [self = shared_from_this()](
                                                          const boost::system::error_code& ec) {
                           if (!ec) self->OnReadable();
                         }));
  }

  void OnReadable() {
    const bool changed = Drain();
    base::MutexLock lock(mu_);
    if (stopped_) return;
    if (changed) on_change_();
    Arm();
  }

  // Reads what is queued; true when anything came. One callback per batch is enough for a
  // wake-up.
  bool Drain() {
    bool changed = false;
    for (;;) {
      const ssize_t n = ::recv(socket_.fd(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        changed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) changed = true;  // messages lost: still a change
      return changed;
    }
  }

  NetlinkSocket socket_;
  asio::strand<asio::io_context::executor_type> strand_;
  // A duplicate of the socket's descriptor, which the wait owns and closes.
  asio::posix::stream_descriptor readable_;
  const std::function<void()> on_change_;
  std::array<char, 16384> buffer_;
  base::Mutex mu_;  // held by a running on_change call
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Stops the reader when the last copy of the registration goes.
class ReaderHandle {
 public:
  explicit ReaderHandle(std::shared_ptr<GroupReader> reader) : reader_(std::move(reader)) {}
  ReaderHandle(const ReaderHandle&) = delete;
  ReaderHandle& operator=(const ReaderHandle&) = delete;
  ~ReaderHandle() { Stop(); }

  void Stop() { reader_->Stop(); }

 private:
  const std::shared_ptr<GroupReader> reader_;
};

}  // namespace

base::Result<ChangeRegistration> SubscribeRouteGroups(unsigned groups,
                                                      std::function<void()> on_change) {
  CV_ASSIGN_OR_RETURN(NetlinkSocket socket, NetlinkSocket::Open(groups));
  const int wait_fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (wait_fd < 0) return base::Errorf("duplicating the netlink socket: {}", strerror(errno));
  auto reader = std::make_shared<GroupReader>(std::move(socket), wait_fd, std::move(on_change));
  reader->Start();
  auto handle = std::make_shared<ReaderHandle>(std::move(reader));
  return ChangeRegistration([handle] { handle->Stop(); });
}

}  // namespace cv::platnet
