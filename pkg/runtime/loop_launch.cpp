#include "pkg/runtime/loop_launch.h"

#include <stdexcept>
#include <utility>

#include "base/thread_name.h"

namespace cv::runtime {

bool LoopLaunch::Launch(std::function<void()> loop) {
  {
    base::MutexLock lock(mu_);
    if (started_) throw std::logic_error("runtime started twice");
    started_ = true;
    if (stop_requested_) return false;
    running_ = true;
  }
  thread_ = std::jthread([loop = std::move(loop)] {
    base::SetThreadName("runtime");
    loop();
  });
  return true;
}

bool LoopLaunch::RequestStop() {
  base::MutexLock lock(mu_);
  stop_requested_ = true;
  return !started_ || running_;
}

void LoopLaunch::MarkEnded() {
  {
    base::MutexLock lock(mu_);
    running_ = false;
  }
  ended_cv_.NotifyAll();
}

void LoopLaunch::WaitEnded() {
  base::MutexLock lock(mu_);
  ended_cv_.Wait(lock, [&]() REQUIRES(mu_) { return !running_; });
}

}  // namespace cv::runtime
