// The read waiter: a file that is readable while it is set, so that a reader that waits on the
// adapter's files wakes as well for packets queued beside the adapter. Set and Clear from any
// thread; the caller keeps them in step with what they stand for (under its own lock).
#pragma once

#include <memory>
#include <span>

#include "base/result.h"
#include "base/unique_fd.h"

namespace cv::plattun {

class ReadWaiter {
 public:
  static base::Result<std::unique_ptr<ReadWaiter>> New();
  explicit ReadWaiter(base::UniqueFd file) : file_(std::move(file)) {}

  void Set();
  void Clear();
  // Readable while set (level-triggered); valid as long as the waiter.
  int File() const { return file_.get(); }

 private:
  base::UniqueFd file_;
};

// Waits until one of files is readable or has failed; may return early.
base::Error WaitReadable(std::span<const int> files);

}  // namespace cv::plattun
