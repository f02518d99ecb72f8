#include "pkg/filestore/path_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace cv::filestore {

const base::Error ErrNotExist = base::Error::New("file does not exist");
const base::Error ErrExist = base::Error::New("file already exists");

std::string ErrnoText(int error_number) {
  const char* description = strerrordesc_np(error_number);
  std::string reason =
      description != nullptr ? description : "errno " + std::to_string(error_number);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

PathError::PathError(std::string op, std::string path, int error_number)
    : op_(std::move(op)), path_(std::move(path)), error_number_(error_number) {
  if (error_number == ENOENT) cause_ = ErrNotExist;
  if (error_number == EEXIST) cause_ = ErrExist;
}

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + ErrnoText(error_number_);
}

std::span<const base::Error> PathError::Causes() const {
  if (!cause_) return {};
  return {&cause_, 1};
}

base::Error NewPathError(std::string op, std::string path, int error_number) {
  return base::Error::From(
      std::make_shared<PathError>(std::move(op), std::move(path), error_number));
}

}  // namespace cv::filestore
