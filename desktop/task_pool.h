// Threads for work that must leave the window's thread at once (the connect step, the index,
// proxied exchanges, page calls): each job a thread of its own, finished ones joined when the
// next job starts, the rest joined by the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace cv::desktop {

class TaskPool {
 public:
  ~TaskPool() {
    std::list<Job> jobs;
    {
      base::MutexLock lock(mu_);
      jobs = std::move(jobs_);
    }
  }
  void Run(std::function<void()> fn) {
    base::MutexLock lock(mu_);
    jobs_.remove_if([](const Job& j) { return j.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back({done, std::jthread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     })});
  }

 private:
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Mutex mu_;
  std::list<Job> jobs_ GUARDED_BY(mu_);
};

}  // namespace cv::desktop
