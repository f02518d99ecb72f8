#include "wireguard/ipc/namedpipe/dial.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::namedpipe {
namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

}  // namespace

base::Result<std::unique_ptr<Conn>> DialConfig::DialTimeout(std::string_view path,
                                                            base::Duration timeout) const {
  if (timeout == base::Duration::zero()) timeout = kDefaultDialTimeout;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto conn = DialContext(ctx, path);
  cancel();
  if (!conn.ok() && conn.error().Is(base::DeadlineExceeded)) return ErrTimeout;
  return conn;
}

base::Result<std::unique_ptr<Conn>> DialConfig::DialContext(const base::Context& ctx,
                                                            std::string_view path) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return PathError("open", path, path.empty() ? ENOENT : ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return PathError("open", path, errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EINTR) continue;
      // A full backlog: the socket's form of every pipe instance being busy.
      if (code == EAGAIN) {
        if (ctx.Wait(kBusyRetry)) return ctx.Err();
        continue;
      }
      return PathError("open", path, code);
    }
    if (expected_owner) {
      ucred credentials{};
      socklen_t length = sizeof(credentials);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        const int code = errno;
        ::close(fd);
        return PathError("open", path, code);
      }
      if (credentials.uid != *expected_owner) {
        ::close(fd);
        return PathError("open", path, EACCES);
      }
    }
    return MakeConn(fd, std::string(path));
  }
}

}  // namespace cv::wireguard::namedpipe
