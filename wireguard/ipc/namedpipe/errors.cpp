#include "wireguard/ipc/namedpipe/errors.h"

#include <cstring>
#include <memory>

namespace cv::wireguard::namedpipe {

const base::Error ErrFileClosed = base::Error::New("file has already been closed");
const base::Error ErrTimeout = base::Error::New("i/o timeout");

std::string ErrnoError::Message() const {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(code_, buffer, sizeof(buffer));
}

base::Error ErrnoErrorOf(int code) {
  return base::Error::From(std::make_shared<const ErrnoError>(code));
}

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::Errorf("{} {}: {}", op, path, ErrnoErrorOf(code));
}

}  // namespace cv::wireguard::namedpipe
