// WorkQueue lets other threads run a function on the one thread that owns a runtime or a
// component. The owner's loop receives Work items from Channel() and calls Execute() on each, on
// its own thread; any other thread may Schedule. Never schedule from the owner's own thread: it
// would wait for itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace cv::utils {

// A function and its completion signal. The queue and the waiter share it, so a waiter that gave
// up leaves nothing behind that a late Execute could touch: the function owns what it captured.
class Work {
 public:
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Runs the function, then signals completion. Called once, on the owner's thread.
  void Execute();
  // Blocks until Execute has finished.
  void Wait();
  // Blocks until Execute has finished (true) or ctx ends first (false).
  bool Wait(const base::Context& ctx);

 private:
  friend std::shared_ptr<Work> NewWork(std::function<void()> fn);
  explicit Work(std::function<void()> fn) : fn_(std::move(fn)) {}

  std::function<void()> fn_;
  base::Mutex mu_;
  base::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

using WorkPtr = std::shared_ptr<Work>;

WorkPtr NewWork(std::function<void()> fn);

// A cheap handle: copies share one queue.
class WorkQueue {
 public:
  // The owner receives from here.
  base::Chan<WorkPtr>& Channel() const { return *channel_; }

  // Queues fn (waiting while the queue is full) and waits until the owner has run it.
  // ErrChanClosed, without running fn, when the queue is closed.
  base::Error Schedule(std::function<void()> fn) const;

  // Queues fn unless ctx ends first, then waits until the owner has run it or ctx ends. Returns
  // ctx.Err() when ctx ended first; once queued, fn still runs later on the owner's thread
  // with nobody waiting, so it must capture by value what it uses. ErrChanClosed when the
  // queue is closed.
  base::Error ScheduleWithContext(const base::Context& ctx, std::function<void()> fn) const;

 private:
  friend WorkQueue NewWorkQueue(std::size_t capacity);
  explicit WorkQueue(base::ChanPtr<WorkPtr> channel) : channel_(std::move(channel)) {}

  base::ChanPtr<WorkPtr> channel_;
};

// capacity >= 1.
WorkQueue NewWorkQueue(std::size_t capacity);

}  // namespace cv::utils
