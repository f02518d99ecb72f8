#include "wireguard/ipc/namedpipe/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "base/wait_ready.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::namedpipe {
namespace {

// A context that ends at deadline, or only when cancelled when there is none.
std::pair<base::Context, base::CancelFunc> EndsAt(Deadline deadline) {
  return deadline ? base::WithDeadline(base::Background(), *deadline)
                  : base::WithCancel(base::Background());
}

}  // namespace

base::Result<std::unique_ptr<Conn>> MakeConn(int fd, std::string path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int code = errno;
    ::close(fd);
    return PathError("open", path, code);
  }
  return std::unique_ptr<Conn>(new Conn(fd, std::move(path)));
}

Conn::Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  std::tie(read_.ends, read_.moved) = EndsAt(std::nullopt);
  std::tie(write_.ends, write_.moved) = EndsAt(std::nullopt);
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
    base::Context ends;
    {
      base::MutexLock lock(direction.mu);
      if (direction.at && *direction.at <= base::Clock::now()) return ErrTimeout;
      ends = direction.ends;
    }
    const base::Error err = base::WaitReady(ends, fd_, events);
    // Close shuts the socket down, which wakes every wait on it.
    if (closing_.load()) return ErrFileClosed;
    if (!err) return {};
    if (err.Is(base::DeadlineExceeded)) return ErrTimeout;
    // Canceled: the deadline moved, and binds the wait from now on.
    if (!err.Is(base::Canceled)) return err;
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
  return {};
}

base::Error Conn::SetDirection(Direction& direction, Deadline deadline) {
  base::MutexLock ops_lock(ops_mu_);
  if (closing_.load()) return ErrFileClosed;
  auto [ends, moved] = EndsAt(deadline);
  {
    base::MutexLock lock(direction.mu);
    direction.at = deadline;
    direction.ends = std::move(ends);
    std::swap(direction.moved, moved);
  }
  moved();  // wakes the operations waiting under the deadline that was replaced
  return {};
}

base::Error Conn::SetDeadline(Deadline deadline) {
  CV_RETURN_IF_ERROR(SetReadDeadline(deadline));
  return SetWriteDeadline(deadline);
}

base::Error Conn::SetReadDeadline(Deadline deadline) { return SetDirection(read_, deadline); }

base::Error Conn::SetWriteDeadline(Deadline deadline) { return SetDirection(write_, deadline); }

}  // namespace cv::wireguard::namedpipe
