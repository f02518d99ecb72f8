#include "base/sync.h"

#include <stdexcept>

#include "base/mutex.h"

namespace cv::base {

void WaitGroup::Add(int n) {
  bool reached_zero;
  {
    base::MutexLock lock(mu_);
    if (count_ + n < 0) throw std::logic_error("negative WaitGroup counter");
    count_ += n;
    reached_zero = count_ == 0;
  }
  if (reached_zero) zero_.NotifyAll();
}

void WaitGroup::Wait() {
  base::MutexLock lock(mu_);
  zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  // Destroyed after the lock is released: Reset may wait for the callback, which takes mu_.
  DoneRegistration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    zero_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0 || ctx.Done(); });
  return count_ == 0;
}

void Once::Do(const std::function<void()>& fn) {
  if (done_.load(std::memory_order_acquire)) return;
  base::MutexLock lock(mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  // Like Go, a run that throws still counts: the next caller does not retry it.
  struct MarkDone {
    std::atomic<bool>& done;
    ~MarkDone() { done.store(true, std::memory_order_release); }
  } mark{done_};
  fn();
}

}  // namespace cv::base
