// Chan<T>: a bounded multi-producer multi-consumer queue with Go channel semantics. Close()
// wakes every blocked sender and receiver; items queued before Close() stay receivable. The
// context-aware Send/Recv give up when their context ends. Every method is safe from any
// thread; T may be move-only. Watchers (base/ready_signal.h) learn of new items without a thread
// blocked in Recv, room watchers of room without one blocked in Send.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/ready_signal.h"
#include "base/result.h"

namespace cv::base {

// What the context-aware Send/Recv return once the channel is closed: "channel closed".
extern const Error ErrChanClosed;

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("Chan capacity must be at least 1");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the queue is full; false (and v dropped) when the channel is or gets closed.
  bool Send(T v) {
    base::MutexLock lock(mu_);
    not_full_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    return PushLocked(lock, std::move(v));
  }

  // Like Send(v) but gives up with ctx.Err() when ctx ends first; ErrChanClosed when closed.
  Error Send(const Context& ctx, T v) {
    DoneRegistration wake = WakeOnDone(ctx);  // outlives the lock: Reset may wait for the callback
    base::MutexLock lock(mu_);
    not_full_.Wait(
        lock, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return ErrChanClosed;
    if (items_.size() >= capacity_) return ctx.Err();
    PushLocked(lock, std::move(v));
    return {};
  }

  // Never blocks; false when the queue is full or the channel closed.
  bool TrySend(T v) {
    base::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(lock, std::move(v));
  }

  // Blocks until an item arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    base::MutexLock lock(mu_);
    not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked(lock);
  }

  // Like Recv() but gives up with ctx.Err() when ctx ends first; ErrChanClosed once closed
  // and drained. A ready item wins over an ended context.
  Result<T> Recv(const Context& ctx) {
    DoneRegistration wake = WakeOnDone(ctx);
    base::MutexLock lock(mu_);
    not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || ctx.Done(); });
    if (std::optional<T> item = PopLocked(lock)) return std::move(*item);
    if (closed_) return ErrChanClosed;
    return ctx.Err();
  }

  // Never blocks; nullopt when nothing is queued.
  std::optional<T> TryRecv() {
    base::MutexLock lock(mu_);
    return PopLocked(lock);
  }

  // Idempotent. Blocked senders give up; receivers drain what is queued, then see the close.
  void Close() {
    {
      base::MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      NotifyAllWatchersLocked();
    }
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  // From now on every put and the Close notify signal; watching twice keeps one watch.
  void Watch(ReadyWatcherPtr signal) {
    base::MutexLock lock(mu_);
    for (const ReadyWatcherPtr& watcher : watchers_) {
      if (watcher == signal) return;
    }
    watchers_.push_back(std::move(signal));
  }
  void Unwatch(const ReadyWatcherPtr& signal) {
    base::MutexLock lock(mu_);
    std::erase(watchers_, signal);
  }
  // From now on every take and the Close notify signal: a sender that must not block learns
  // of room without a thread blocked in Send.
  void WatchRoom(ReadyWatcherPtr signal) {
    base::MutexLock lock(mu_);
    for (const ReadyWatcherPtr& watcher : room_watchers_) {
      if (watcher == signal) return;
    }
    room_watchers_.push_back(std::move(signal));
  }
  void UnwatchRoom(const ReadyWatcherPtr& signal) {
    base::MutexLock lock(mu_);
    std::erase(room_watchers_, signal);
  }

  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Queues v when open and not full; unlocks before notifying so the woken receiver can run.
  // Push and Pop release lock (not followed by the analysis) only when they return an item's
  // success.
  bool PushLocked(base::MutexLock<base::Mutex>& lock, T&& v)
      REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    NotifyWatchersLocked();
    lock.Unlock();
    not_empty_.NotifyOne();
    return true;
  }

  std::optional<T> PopLocked(base::MutexLock<base::Mutex>& lock)
      REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    for (const ReadyWatcherPtr& watcher : room_watchers_) watcher->Notify();
    lock.Unlock();
    not_full_.NotifyOne();
    return item;
  }

  // A watcher never takes this channel's mutex while it holds its own, so notifying under ours
  // cannot deadlock; it keeps an Unwatch from racing a notification in flight.
  void NotifyWatchersLocked() REQUIRES(mu_) {
    for (const ReadyWatcherPtr& watcher : watchers_) watcher->Notify();
  }
  void NotifyAllWatchersLocked() REQUIRES(mu_) {
    NotifyWatchersLocked();
    for (const ReadyWatcherPtr& watcher : room_watchers_) watcher->Notify();
  }

  // Wakes this channel's waiters when ctx ends so the context-aware calls re-check it. Taking
  // the mutex before notifying closes the gap between a waiter's check and its sleep.
  DoneRegistration WakeOnDone(const Context& ctx) {
    return ctx.OnDone([this] {
      { base::MutexLock lock(mu_); }
      not_full_.NotifyAll();
      not_empty_.NotifyAll();
    });
  }

  const std::size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar not_full_;
  base::CondVar not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ = false;
  std::vector<ReadyWatcherPtr> watchers_ GUARDED_BY(mu_);       // of new items
  std::vector<ReadyWatcherPtr> room_watchers_ GUARDED_BY(mu_);  // of room
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(std::size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

}  // namespace cv::base
