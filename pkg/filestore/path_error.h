// File-system errors in the form "op path: reason" ("open /a/b: no such file or directory"),
// carrying the errno so that callers can branch on the fixed values below.
#pragma once

#include <string>

#include "base/error.h"

namespace cv::filestore {

// Wrapped by every error of a missing file or folder (ENOENT): "file does not exist".
extern const base::Error ErrNotExist;
// Wrapped by every error of a file that exists where a new one was wanted (EEXIST):
// "file already exists".
extern const base::Error ErrExist;

class PathError final : public base::ErrorPayload {
 public:
  PathError(std::string op, std::string path, int error_number);

  std::string Message() const override;
  std::span<const base::Error> Causes() const override;

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int error_number() const { return error_number_; }

 private:
  std::string op_;
  std::string path_;
  int error_number_;
  base::Error cause_;  // ErrNotExist or ErrExist where the errno says so
};

base::Error NewPathError(std::string op, std::string path, int error_number);

}  // namespace cv::filestore
