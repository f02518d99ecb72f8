#include "pkg/relay/dial_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_name.h"

namespace cv::relay {
namespace {

class DialThreads {
 public:
  DialThreads() {
    for (int i = 0; i < kThreads; ++i) std::thread([this] { Run(); }).detach();
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      work_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;

  void Run() {
    base::SetThreadName("relay-dial");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !work_.empty(); });
        fn = std::move(work_.front());
        work_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

}  // namespace

void RunOnDialThread(std::function<void()> fn) {
  // Never destroyed: the threads outlive static destruction untouched.
  static DialThreads* threads = new DialThreads();
  threads->Post(std::move(fn));
}

}  // namespace cv::relay
