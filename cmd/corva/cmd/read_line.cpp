#include "cmd/corva/cmd/read_line.h"

#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/wait_ready.h"

namespace cv::corva {

base::Result<std::string> ReadLineWithContext(const base::Context& ctx, int fd) {
  std::string line;
  for (;;) {
    CV_RETURN_IF_ERROR(base::WaitReadable(ctx, fd));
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
