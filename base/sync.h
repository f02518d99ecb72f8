// Synchronisation helpers in the shape of Go's sync package: WaitGroup waits for a set of tasks
// to finish, Once runs an initialisation exactly once.
#pragma once

#include <atomic>
#include <functional>

#include "base/context.h"
#include "base/mutex.h"

namespace cv::base {

// Counts outstanding tasks: Add before starting one, Done when it finishes, Wait for zero.
class WaitGroup {
 public:
  // Adjusts the counter by n (which may be negative); throws std::logic_error when it would go
  // below zero.
  void Add(int n);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero (true) or ctx ends (false).
  bool Wait(const Context& ctx);

 private:
  base::Mutex mu_;
  base::CondVar zero_;
  long count_ GUARDED_BY(mu_) = 0;
};

// Runs a function once; concurrent callers of Do wait until that run has finished. fn must not
// call Do on the same Once.
class Once {
 public:
  void Do(const std::function<void()>& fn);

 private:
  std::atomic<bool> done_{false};
  base::Mutex mu_;
};

}  // namespace cv::base
