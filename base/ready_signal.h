// Queue readiness without a thread blocked in each queue. A ReadyWatcher registered with a queue
// (Chan::Watch, fsm::EventQueue::Watch) is notified on every put and on Close, one registered for
// room (Chan::WatchRoom) on every take and on Close, under the queue's lock: Notify must not take
// that queue's lock or wait.
//
// ReadySignal is the watcher of one thread that serves several queues: it looks at its queues,
// and only when all are empty calls Wait, which returns at once when a notification came since
// the last Wait, so a put between the look and the Wait is never missed. Safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_one();
  }

  // Blocks until Notify has been called since the previous Wait returned.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

using ReadySignalPtr = std::shared_ptr<ReadySignal>;

}  // namespace cv::base
