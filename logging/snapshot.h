// Snapshot<T>: an immutable value published whole and replaced whole (copy-on-write). Readers
// get a shared_ptr that stays valid however often the value is replaced. A short mutex guards
// the pointer: libstdc++ 12's std::atomic<std::shared_ptr> hides its lock from
// ThreadSanitizer, and the per-call test never reaches here on its fast path.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace cv::logging::detail {

template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Load() const {
    base::MutexLock lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<const T> next) {
    {
      base::MutexLock lock(mu_);
      value_.swap(next);
    }
    // next now holds the old value, released outside the lock.
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace cv::logging::detail
