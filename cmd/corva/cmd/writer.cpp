#include "cmd/corva/cmd/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace cv::corva {

Writer Writer::ToFd(int fd) {
  Writer w;
  w.fd_ = fd;
  return w;
}

Writer Writer::ToText(std::string* text) {
  Writer w;
  w.text_ = text;
  return w;
}

base::Error Writer::Write(std::string_view data) const {
  if (text_ != nullptr) {
    text_->append(data);
    return {};
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SystemError("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace cv::corva
