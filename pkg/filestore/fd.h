// Package-internal: file descriptors of the Linux side, closed when they go out of scope, and
// whole reads and writes on them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace cv::filestore {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's result (0 or -1 with errno), for writers that must know.
  int Close() { return ::close(std::exchange(fd_, -1)); }
  // Gives up ownership, for an API that takes the descriptor over.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Reads until the end of the file or max_bytes; path names the file in errors ("read <path>").
base::Result<std::string> ReadUpTo(int fd, std::size_t max_bytes, const std::string& path);
// Writes all of data, resuming after short writes and interruptions.
base::Error WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace cv::filestore
