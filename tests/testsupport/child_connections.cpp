#include "tests/testsupport/child_connections.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace cv::testsupport {

std::vector<base::UniqueFd> ConnectFromChild(const std::string& path, int count) {
  if (count < 1 || count > kMaxChildConnections) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  base::UniqueFd ours(pair[0]);
  base::UniqueFd theirs(pair[1]);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    int fds[kMaxChildConnections];
    for (int i = 0; i < count; ++i) {
      fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fds[i] < 0 ||
          ::connect(fds[i], reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(1);
      }
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(fds))] = {};
    char byte = 0;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<unsigned>(count));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<unsigned>(count));
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<unsigned>(count));
    ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 2);
  }
  theirs.Reset();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxChildConnections)] = {};
  char byte = 0;
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t received = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
  int status = 0;
  const bool exited =
      ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::vector<base::UniqueFd> conns;
  const cmsghdr* header = received == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return {};
  const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  for (std::size_t i = 0; i < n; ++i) {
    int fd;
    std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
    conns.emplace_back(fd);
  }
  if (!exited || n != static_cast<std::size_t>(count)) return {};
  return conns;
}

}  // namespace cv::testsupport
