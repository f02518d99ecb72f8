// EventQueue: a state machine's event queue. Like a bounded channel, except that the machine's
// own thread may post past the bound (Post) so that it never waits on itself; every other poster
// waits while the queue is full (Send). One FIFO holds both, so events keep the order in which
// they were posted.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/ready_signal.h"
#include "base/result.h"
#include "pkg/fsm/event.h"

namespace cv::fsm {

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Waits while the queue holds Capacity() events or more.
  void Send(EventPtr event);
  // Never waits; the queue may grow past Capacity().
  void Post(EventPtr event);
  // Never waits; false, and nothing queued, when the queue holds Capacity() events or more.
  bool TrySend(EventPtr event);

  // Waits for the next event.
  EventPtr Recv();
  // Waits for the next event; ctx.Err() when ctx ends first. A queued event wins over an ended
  // context.
  base::Result<EventPtr> Recv(const base::Context& ctx);
  // The next event, or null when the queue is empty.
  EventPtr TryRecv();

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

  // From now on every posted event notifies signal, for an owner that serves other queues too;
  // watching twice keeps one watch.
  void Watch(base::ReadyWatcherPtr signal);
  void Unwatch(const base::ReadyWatcherPtr& signal);

 private:
  // Both release lock before notifying, which the analysis does not follow through the
  // reference.
  void PushLocked(base::MutexLock<base::Mutex>& lock, EventPtr event)
      REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;
  EventPtr PopLocked(base::MutexLock<base::Mutex>& lock) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar not_full_;
  base::CondVar not_empty_;
  std::deque<EventPtr> events_ GUARDED_BY(mu_);
  std::vector<base::ReadyWatcherPtr> watchers_ GUARDED_BY(mu_);
};

}  // namespace cv::fsm
