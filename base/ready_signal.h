// ReadySignal: how one thread waits on several queues at once without polling. The waiter
// registers the signal with each queue it serves (Chan::Watch, fsm::EventQueue::Watch); a queue
// notifies it on every put and on Close. The waiter looks at its queues, and only when all are
// empty calls Wait, which returns at once when a notification came since the last Wait, so a put
// between the look and the Wait is never missed. Safe from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace cv::base {

class ReadySignal {
 public:
  void Notify() {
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
