#include "pkg/filestore/path_error.h"

#include "base/errno_text.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace cv::filestore {

const base::Error ErrNotExist = base::Error::New("file does not exist");
const base::Error ErrExist = base::Error::New("file already exists");

PathError::PathError(std::string op, std::string path, int error_number)
    : op_(std::move(op)), path_(std::move(path)), error_number_(error_number) {
  if (error_number == ENOENT) cause_ = ErrNotExist;
  if (error_number == EEXIST) cause_ = ErrExist;
}

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + base::ErrnoText(error_number_);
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
