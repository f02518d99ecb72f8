// Synchronisation helpers in the shape of Go's sync package: WaitGroup waits for a set of tasks
// to finish, Once runs an initialisation exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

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
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;
};

// Runs a function once; concurrent callers of Do wait until that run has finished. fn must not
// call Do on the same Once.
class Once {
 public:
  void Do(const std::function<void()>& fn);

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace cv::base
