#include "wireguard/ipc/namedpipe/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/mutex.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::namedpipe {
namespace {

constexpr int kBacklog = 64;

base::Result<sockaddr_un> SocketAddress(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return PathError("open", path, path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether the socket file at address is a leftover that nobody listens on any more.
bool IsStaleSocket(const sockaddr_un& address) {
  struct stat info {};
  if (::lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

void SetBufferSize(int fd, int option, int size) {
  // A quota is advice, as the pipe's buffer quotas are: a refused size keeps the default.
  if (size > 0) ::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
}

}  // namespace

bool SecurityDescriptor::Allows(uid_t peer_uid) const {
  return allowed_uids.empty() ||
         std::find(allowed_uids.begin(), allowed_uids.end(), peer_uid) != allowed_uids.end();
}

base::Result<std::unique_ptr<Listener>> ListenConfig::Listen(std::string_view path) const {
  CV_ASSIGN_OR_RETURN(const sockaddr_un address, SocketAddress(path));
  if (IsStaleSocket(address)) ::unlink(address.sun_path);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [&](int code) {
    ::close(fd);
    return PathError("open", path, code);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(errno);
  }
  struct stat info {};
  if (::lstat(address.sun_path, &info) != 0) return fail(errno);
  // The folder keeps others out while the mode is set, before anyone can connect.
  if (security_descriptor && ::chmod(address.sun_path, security_descriptor->mode) != 0) {
    const int code = errno;
    ::unlink(address.sun_path);
    return fail(code);
  }
  if (::listen(fd, kBacklog) != 0) {
    const int code = errno;
    ::unlink(address.sun_path);
    return fail(code);
  }
  const int close_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (close_fd < 0) {
    const int code = errno;
    ::unlink(address.sun_path);
    return fail(code);
  }
  return std::unique_ptr<Listener>(
      new Listener(fd, close_fd, std::string(path), *this, info.st_ino));
}

Listener::Listener(int fd, int close_fd, std::string path, ListenConfig config, ino_t inode)
    : fd_(fd),
      close_fd_(close_fd),
      path_(std::move(path)),
      config_(std::move(config)),
      inode_(inode) {}

Listener::~Listener() { Close().IgnoreError(); }

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  {
    base::MutexLock lock(mu_);
    if (closed_.load()) return ErrPipeListenerClosed;
    ++accepting_;
  }
  struct Ender {
    Listener* listener;
    ~Ender() {
      base::MutexLock lock(listener->mu_);
      if (--listener->accepting_ == 0) listener->idle_.NotifyAll();
    }
  } ender{this};
  for (;;) {
    if (auto conn = AcceptOne()) return std::move(*conn);
  }
}

std::optional<base::Result<std::unique_ptr<Conn>>> Listener::AcceptOne() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {close_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, -1);
  if (closed_.load()) return ErrPipeListenerClosed;
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    return PathError("accept", path_, errno);
  }
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A client that left at once, or one that another Accept took first.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
        errno == EPROTO) {
      return std::nullopt;
    }
    return PathError("accept", path_, errno);
  }
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  const bool admitted =
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      (!config_.security_descriptor || config_.security_descriptor->Allows(credentials.uid));
  if (!admitted) {
    ::close(fd);
    return std::nullopt;
  }
  SetBufferSize(fd, SO_RCVBUF, config_.input_buffer_size);
  SetBufferSize(fd, SO_SNDBUF, config_.output_buffer_size);
  return MakeConn(fd, path_);
}

base::Error Listener::Close() {
  base::MutexLock lock(mu_);
  if (closed_.exchange(true)) {
    idle_.Wait(lock, [&]() REQUIRES(mu_) { return released_; });
    return {};
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(close_fd_, &one, sizeof(one));
  idle_.Wait(lock, [&]() REQUIRES(mu_) { return accepting_ == 0; });
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  ::close(close_fd_);
  released_ = true;
  idle_.NotifyAll();
  return {};
}

}  // namespace cv::wireguard::namedpipe
