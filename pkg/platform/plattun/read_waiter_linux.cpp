#include "pkg/platform/plattun/read_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <vector>

#include "base/errno_text.h"

namespace cv::plattun {

base::Result<std::unique_ptr<ReadWaiter>> ReadWaiter::New() {
  base::UniqueFd file(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!file.valid()) return base::SystemError("eventfd", errno);
  return std::make_unique<ReadWaiter>(std::move(file));
}

void ReadWaiter::Set() {
  // Fails only when the counter is saturated, which keeps it readable all the same.
  ::eventfd_write(file_.get(), 1);
}

void ReadWaiter::Clear() {
  eventfd_t count = 0;
  ::eventfd_read(file_.get(), &count);  // EAGAIN: it was clear already
}

base::Error WaitReadable(std::span<const int> files) {
  std::vector<pollfd> fds;
  fds.reserve(files.size());
  for (int fd : files) fds.push_back({fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
    return base::SystemError("poll", errno);
  }
  return {};
}

}  // namespace cv::plattun
