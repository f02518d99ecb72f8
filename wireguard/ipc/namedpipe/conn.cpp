#include "wireguard/ipc/namedpipe/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "base/mutex.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::namedpipe {
namespace {

void Signal(int event_fd) {
  const std::uint64_t one = 1;
  // A full counter already wakes every waiter, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof(one));
}

void Drain(int event_fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(event_fd, &count, sizeof(count));
}

// Milliseconds until deadline, rounded up so a wait never ends before it.
int TimeoutMillis(base::Clock::time_point deadline) {
  const auto left = deadline - base::Clock::now();
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (millis <= 0) return 0;
  return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

}  // namespace

base::Result<std::unique_ptr<Conn>> MakeConn(int fd, std::string path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    return PathError("open", path, code);
  }
  const int read_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int write_wake = read_wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (write_wake < 0) {
    const int code = errno;
    if (read_wake >= 0) ::close(read_wake);
    ::close(fd);
    return PathError("open", path, code);
  }
  return std::unique_ptr<Conn>(new Conn(fd, std::move(path), read_wake, write_wake));
}

Conn::Conn(int fd, std::string path, int read_wake_fd, int write_wake_fd)
    : fd_(fd), path_(std::move(path)) {
  read_.wake_fd = read_wake_fd;
  write_.wake_fd = write_wake_fd;
}

Conn::~Conn() { Close().IgnoreError(); }

base::Error Conn::BeginOp() {
  base::MutexLock lock(ops_mu_);
  if (closing_.load()) return ErrFileClosed;
  ++ops_;
  return {};
}

void Conn::EndOp() {
  base::MutexLock lock(ops_mu_);
  if (--ops_ == 0) ops_done_.NotifyAll();
}

bool Conn::Passed(Direction& direction) {
  base::MutexLock lock(direction.mu);
  return direction.at && *direction.at <= base::Clock::now();
}

base::Error Conn::WaitReady(Direction& direction, short events) {
  for (;;) {
    Deadline deadline;
    {
      base::MutexLock lock(direction.mu);
      deadline = direction.at;
    }
    int timeout = -1;
    if (deadline) {
      timeout = TimeoutMillis(*deadline);
      if (timeout == 0) return ErrTimeout;
    }
    pollfd fds[2] = {{fd_, events, 0}, {direction.wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return ErrnoErrorOf(errno);
    // Close shuts the socket down, which wakes every poll on it.
    if (closing_.load()) return ErrFileClosed;
    if (ready <= 0) continue;  // a timeout is seen as a passed deadline above
    if (fds[1].revents != 0) {
      Drain(direction.wake_fd);
      continue;
    }
    return {};
  }
}

base::Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
  CV_RETURN_IF_ERROR(BeginOp());
  const OpScope op(*this);
  if (Passed(read_)) return ErrTimeout;
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (closing_.load()) return ErrFileClosed;
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("read", path_, errno);
    CV_RETURN_IF_ERROR(WaitReady(read_, POLLIN));
  }
}

base::Error Conn::Write(std::span<const std::uint8_t> data) {
  CV_RETURN_IF_ERROR(BeginOp());
  const OpScope op(*this);
  if (Passed(write_)) return ErrTimeout;
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (closing_.load()) return ErrFileClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("write", path_, errno);
    CV_RETURN_IF_ERROR(WaitReady(write_, POLLOUT));
  }
  return {};
}

base::Error Conn::Close() {
  base::MutexLock lock(ops_mu_);
  if (closing_.exchange(true)) return {};
  ::shutdown(fd_, SHUT_RDWR);
  ops_done_.Wait(lock, [&]() REQUIRES(ops_mu_) { return ops_ == 0; });
  ::close(fd_);
  ::close(read_.wake_fd);
  ::close(write_.wake_fd);
  return {};
}

base::Error Conn::SetDirection(Direction& direction, Deadline deadline) {
  base::MutexLock ops_lock(ops_mu_);
  if (closing_.load()) return ErrFileClosed;
  {
    base::MutexLock lock(direction.mu);
    direction.at = deadline;
  }
  Signal(direction.wake_fd);
  return {};
}

base::Error Conn::SetDeadline(Deadline deadline) {
  CV_RETURN_IF_ERROR(SetReadDeadline(deadline));
  return SetWriteDeadline(deadline);
}

base::Error Conn::SetReadDeadline(Deadline deadline) { return SetDirection(read_, deadline); }

base::Error Conn::SetWriteDeadline(Deadline deadline) { return SetDirection(write_, deadline); }

}  // namespace cv::wireguard::namedpipe
