// OnDemandReader: hands the items of a queue to a handler, one at a time and in order, on a
// thread that starts when items wait and ends when the queue has been idle for the linger time
// (an OnDemandPool of one), instead of a thread blocked in Recv for the queue's whole life. The
// handler may block. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/ready_signal.h"

namespace cv::base {

template <class T>
class OnDemandReader {
 public:
  // Reads queue until Close.
  OnDemandReader(std::string thread_name, ChanPtr<T> queue, std::function<void(T&)> handler)
      : queue_(std::move(queue)), handler_(std::move(handler)), thread_(std::move(thread_name), 1) {
    // Notified under the queue's lock: it only queues a drain.
    watcher_ = std::make_shared<FunctionWatcher>([this] {
      if (!drain_queued_.exchange(true)) thread_.Post([this] { Drain(); });
    });
    queue_->Watch(watcher_);
    if (queue_->Size() > 0) watcher_->Notify();
  }
  // Close.
  ~OnDemandReader() { Close(); }
  OnDemandReader(const OnDemandReader&) = delete;
  OnDemandReader& operator=(const OnDemandReader&) = delete;

  // No handler call starts after it returns; a running one is waited for. Items still queued
  // stay in the queue. Later calls do nothing.
  void Close() {
    {
      base::MutexLock lock(mu_);
      if (closing_) return;
      closing_ = true;
    }
    // Notifications run under the queue's lock, so none is in flight once Unwatch returns.
    queue_->Unwatch(watcher_);
    thread_.Close();
  }

 private:
  bool Closing() {
    base::MutexLock lock(mu_);
    return closing_;
  }

  void Drain() {
    drain_queued_.store(false);
    while (!Closing()) {
      std::optional<T> item = queue_->TryRecv();
      if (!item) break;
      handler_(*item);
    }
  }

  const ChanPtr<T> queue_;
  const std::function<void(T&)> handler_;
  base::Mutex mu_;
  bool closing_ = false;
  std::atomic<bool> drain_queued_{false};
  ReadyWatcherPtr watcher_;
  OnDemandPool thread_;  // last: its jobs use everything above
};

}  // namespace cv::base
