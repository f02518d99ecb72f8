// Where a command writes: a file descriptor of the process or, in tests, a text in memory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cv::corva {

class Writer {
 public:
  static Writer ToFd(int fd);
  static Writer ToText(std::string* text);

  base::Error Write(std::string_view data) const;
  // The operating-system file behind the writer; -1 for an in-memory writer.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string* text_ = nullptr;
};

}  // namespace cv::corva
