#include <algorithm>
#include <cerrno>

#include "pkg/filestore/fd.h"
#include "pkg/filestore/path_error.h"

namespace cv::filestore {

base::Result<std::string> ReadUpTo(int fd, std::size_t max_bytes, const std::string& path) {
  std::string content;
  char buffer[16 * 1024];
  while (content.size() < max_bytes) {
    std::size_t want = std::min(sizeof(buffer), max_bytes - content.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace cv::filestore
