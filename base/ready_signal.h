// Queue readiness without a thread blocked in each queue. A ReadyWatcher registered with a queue
// (Chan::Watch, fsm::EventQueue::Watch) is notified on every put and on Close, one registered for
// room (Chan::WatchRoom) on every take and on Close, under the queue's lock: Notify must not take
// that queue's lock or wait.
//
// ReadySignal is the watcher of one thread that serves several queues: it looks at its queues,
// and only when all are empty calls Wait, which returns at once when a notification came since
// the last Wait, so a put between the look and the Wait is never missed. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace cv::base {

class ReadyWatcher {
 public:
  virtual ~ReadyWatcher() = default;
  virtual void Notify() = 0;
};

using ReadyWatcherPtr = std::shared_ptr<ReadyWatcher>;

// A watcher that calls notify.
class FunctionWatcher final : public ReadyWatcher {
 public:
  explicit FunctionWatcher(std::function<void()> notify) : notify_(std::move(notify)) {}
  void Notify() override { notify_(); }

 private:
  std::function<void()> notify_;
};

class ReadySignal final : public ReadyWatcher {
 public:
  void Notify() override {
    {
      base::MutexLock lock(mu_);
      notified_ = true;
    }
    cv_.NotifyOne();
  }

  // Blocks until Notify has been called since the previous Wait returned.
  void Wait() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return notified_; });
    notified_ = false;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

using ReadySignalPtr = std::shared_ptr<ReadySignal>;

}  // namespace cv::base
