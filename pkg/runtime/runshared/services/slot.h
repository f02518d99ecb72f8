// Slot<I>: one service slot of the runtime Context. The owning component fills it at its setup
// (or start) and clears it at the matching step only while it still holds its own object; any
// thread reads it. A slot holds a shared reference, so a reader keeps the object alive for as
// long as it uses it, even when the owner clears the slot meanwhile. A tiny mutex guards the
// reference (libstdc++ 12's std::atomic<std::shared_ptr> hides its lock from ThreadSanitizer);
// nothing is called under it.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace cv::runshared {

template <class I>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The object in the slot, or nullptr when the service is absent.
  std::shared_ptr<I> Get() const {
    base::MutexLock lock(mu_);
    return value_;
  }

  // The object's face F, or nullptr when the slot is empty or its object does not offer F.
  template <class F>
  std::shared_ptr<F> GetAs() const {
    return std::dynamic_pointer_cast<F>(Get());
  }

  // Puts the object in, whatever the slot held.
  void Fill(std::shared_ptr<I> object) {
    base::MutexLock lock(mu_);
    value_.swap(object);  // the old object is released after the lock
  }

  // Puts the object in unless another object holds the slot; true when the slot now holds it.
  bool TryFill(std::shared_ptr<I> object) {
    base::MutexLock lock(mu_);
    if (value_ && value_ != object) return false;
    value_ = std::move(object);
    return true;
  }

  // Empties the slot when it still holds mine (by identity); true when it did.
  bool ClearIfMine(const std::shared_ptr<I>& mine) {
    std::shared_ptr<I> released;
    base::MutexLock lock(mu_);
    if (!value_ || value_.get() != mine.get()) return false;
    released.swap(value_);
    return true;
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<I> value_ GUARDED_BY(mu_);
};

}  // namespace cv::runshared
