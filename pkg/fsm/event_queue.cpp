#include "pkg/fsm/event_queue.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace cv::fsm {

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) throw std::invalid_argument("EventQueue capacity must be at least 1");
}

void EventQueue::Send(EventPtr event) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return events_.size() < capacity_; });
  PushLocked(lock, std::move(event));
}

void EventQueue::Post(EventPtr event) {
  std::unique_lock lock(mu_);
  PushLocked(lock, std::move(event));
}

bool EventQueue::TrySend(EventPtr event) {
  std::unique_lock lock(mu_);
  if (events_.size() >= capacity_) return false;
  PushLocked(lock, std::move(event));
  return true;
}

EventPtr EventQueue::Recv() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !events_.empty(); });
  return PopLocked(lock);
}

base::Result<EventPtr> EventQueue::Recv(const base::Context& ctx) {
  // Wakes the wait below when ctx ends; taking the mutex first closes the gap between the
  // waiter's check and its sleep. Declared before the lock: resetting it may wait for the
  // callback, which takes the mutex.
  base::DoneRegistration wake = ctx.OnDone([this] {
    { std::lock_guard guard(mu_); }
    not_empty_.notify_all();
  });
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !events_.empty() || ctx.Done(); });
  if (EventPtr event = PopLocked(lock)) return event;
  return ctx.Err();
}

EventPtr EventQueue::TryRecv() {
  std::unique_lock lock(mu_);
  return PopLocked(lock);
}

void EventQueue::Watch(base::ReadyWatcherPtr signal) {
  std::lock_guard lock(mu_);
  for (const base::ReadyWatcherPtr& watcher : watchers_) {
    if (watcher == signal) return;
  }
  watchers_.push_back(std::move(signal));
}

void EventQueue::Unwatch(const base::ReadyWatcherPtr& signal) {
  std::lock_guard lock(mu_);
  std::erase(watchers_, signal);
}

std::size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

void EventQueue::PushLocked(std::unique_lock<std::mutex>& lock, EventPtr event) {
  // A null event would read as "queue empty" to TryRecv and crash the handler.
  if (!event) throw std::invalid_argument("EventQueue takes no null event");
  events_.push_back(std::move(event));
  // A watcher never takes this mutex while it holds its own.
  for (const base::ReadyWatcherPtr& watcher : watchers_) watcher->Notify();
  lock.unlock();
  not_empty_.notify_one();
}

EventPtr EventQueue::PopLocked(std::unique_lock<std::mutex>& lock) {
  if (events_.empty()) return nullptr;
  EventPtr event = std::move(events_.front());
  events_.pop_front();
  lock.unlock();
  not_full_.notify_one();
  return event;
}

}  // namespace cv::fsm
