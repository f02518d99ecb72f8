#include "pkg/utils/work_queue.h"

#include <utility>

#include "base/mutex.h"

namespace cv::utils {

WorkPtr NewWork(std::function<void()> fn) { return WorkPtr(new Work(std::move(fn))); }

void Work::Execute() {
  fn_();
  // Notified under the lock: once the waiter can see done_, this object is not touched again,
  // even if the waiter drops the last reference.
  base::MutexLock lock(mu_);
  done_ = true;
  done_cv_.NotifyAll();
}

void Work::Wait() {
  base::MutexLock lock(mu_);
  done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_; });
}

bool Work::Wait(const base::Context& ctx) {
  // Declared before the lock so it is reset after the lock is released: Reset waits for a
  // running callback, which takes the lock.
  base::DoneRegistration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    done_cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  done_cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_ || ctx.Done(); });
  return done_;
}

WorkQueue NewWorkQueue(std::size_t capacity) {
  return WorkQueue(base::MakeChan<WorkPtr>(capacity));
}

base::Error WorkQueue::Schedule(std::function<void()> fn) const {
  WorkPtr work = NewWork(std::move(fn));
  if (!channel_->Send(work)) return base::ErrChanClosed;
  work->Wait();
  return {};
}

base::Error WorkQueue::ScheduleWithContext(const base::Context& ctx,
                                           std::function<void()> fn) const {
  WorkPtr work = NewWork(std::move(fn));
  CV_RETURN_IF_ERROR(channel_->Send(ctx, work));
  if (!work->Wait(ctx)) return ctx.Err();
  return {};
}

}  // namespace cv::utils
