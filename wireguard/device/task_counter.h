// Counts tasks in flight on the executor so that their owner can wait for the last one before
// it goes away. Unlike base::WaitGroup it notifies under its lock, so a waiter that returns may
// destroy the counter at once. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace cv::wireguard::device {

class TaskCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;
};

}  // namespace cv::wireguard::device
