#include "pkg/fsm/event_queue.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace cv::fsm {

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("EventQueue capacity must be at least 1");
}

void EventQueue::Send(EventPtr event) {
  base::MutexLock lock(mu_);
  not_full_.Wait(lock, [&]() REQUIRES(mu_) { return events_.size() < capacity_; });
  PushLocked(lock, std::move(event));
}

void EventQueue::Post(EventPtr event) {
  base::MutexLock lock(mu_);
  PushLocked(lock, std::move(event));
}

bool EventQueue::TrySend(EventPtr event) {
  base::MutexLock lock(mu_);
  if (events_.size() >= capacity_) return false;
  PushLocked(lock, std::move(event));
  return true;
}

EventPtr EventQueue::Recv() {
  base::MutexLock lock(mu_);
  not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return !events_.empty(); });
  return PopLocked(lock);
}

base::Result<EventPtr> EventQueue::Recv(const base::Context& ctx) {
  // Wakes the wait below when ctx ends; taking the mutex first closes the gap between the
  // waiter's check and its sleep. Declared before the lock: resetting it may wait for the
  // callback, which takes the mutex.
  base::DoneRegistration wake = ctx.OnDone([this] {
    { base::MutexLock guard(mu_); }
    not_empty_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return !events_.empty() || ctx.Done(); });
  if (EventPtr event = PopLocked(lock)) return event;
  return ctx.Err();
}

EventPtr EventQueue::TryRecv() {
  base::MutexLock lock(mu_);
  return PopLocked(lock);
}

void EventQueue::Watch(base::ReadyWatcherPtr signal) {
  base::MutexLock lock(mu_);
  for (const base::ReadyWatcherPtr& watcher : watchers_) {
    if (watcher == signal) return;
  }
  watchers_.push_back(std::move(signal));
}

void EventQueue::Unwatch(const base::ReadyWatcherPtr& signal) {
  base::MutexLock lock(mu_);
  std::erase(watchers_, signal);
}

std::size_t EventQueue::Size() const {
  base::MutexLock lock(mu_);
  return events_.size();
}

void EventQueue::PushLocked(base::MutexLock<base::Mutex>& lock, EventPtr event) {
  // A null event would read as "queue empty" to TryRecv and crash the handler.
  if (!event) throw std::invalid_argument("EventQueue takes no null event");
  events_.push_back(std::move(event));
  // A watcher never takes this mutex while it holds its own.
  for (const base::ReadyWatcherPtr& watcher : watchers_) watcher->Notify();
  lock.Unlock();
  not_empty_.NotifyOne();
}

EventPtr EventQueue::PopLocked(base::MutexLock<base::Mutex>& lock) {
  if (events_.empty()) return nullptr;
  EventPtr event = std::move(events_.front());
  events_.pop_front();
  lock.Unlock();
  not_full_.NotifyOne();
  return event;
}

}  // namespace cv::fsm
