#include "cmd/corva/cmd/read_line.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/unique_fd.h"

namespace cv::corva {

base::Result<std::string> ReadLineWithContext(const base::Context& ctx, int fd) {
  base::UniqueFd done(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done.valid()) return base::SystemError("eventfd", errno);
  base::DoneRegistration registration = ctx.OnDone([fd = done.get()] {
    const std::uint64_t one = 1;
    // Nothing to do when the counter cannot be raised: it is raised already.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
  });
  std::string line;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {done.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("poll", errno);
    }
    if (fds[1].revents != 0 || ctx.Done()) return ctx.Err();
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SystemError("read", errno);
    }
    if (n == 0) return base::ErrEOF;
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace cv::corva
