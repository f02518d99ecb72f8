#include "base/wait_ready.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace cv::base {

Error WaitReady(const Context& ctx, int fd, short events) {
  if (ctx.Done()) return ctx.Err();
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return SystemError("eventfd", errno);
  const DoneRegistration on_done = ctx.OnDone([fd = wake.get()] {
    const std::uint64_t one = 1;
    // A full counter is raised already.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    std::array<pollfd, 2> fds = {pollfd{.fd = fd, .events = events, .revents = 0},
                                 pollfd{.fd = wake.get(), .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SystemError("poll", errno);
    if (fds[1].revents != 0 || ctx.Done()) return ctx.Err();
    if ((fds[0].revents & POLLNVAL) != 0) return SystemError("poll", EBADF);
    if (fds[0].revents != 0) return {};
  }
}

Error WaitReadable(const Context& ctx, int fd) { return WaitReady(ctx, fd, POLLIN); }

Error WaitWritable(const Context& ctx, int fd) { return WaitReady(ctx, fd, POLLOUT); }

}  // namespace cv::base
