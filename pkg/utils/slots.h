// Slots: a counting semaphore for coroutines. Acquire waits, without a thread, until a slot is
// free or its context ends; Release hands the slot to the longest waiter. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "pkg/utils/wakeup.h"

namespace cv::utils {

class Slots {
 public:
  explicit Slots(std::size_t count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // True with a slot taken; false when ctx ended first. A slot granted as ctx ends is kept, so
  // the caller that got true gives it back.
  boost::asio::awaitable<bool> Acquire(base::Context ctx);
  void Release();
  // The slots nobody holds.
  std::size_t Free() const;

 private:
  struct Waiter {
    std::shared_ptr<Wakeup> wakeup;
    bool granted = false;
  };

  mutable base::Mutex mu_;
  std::size_t free_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace cv::utils
