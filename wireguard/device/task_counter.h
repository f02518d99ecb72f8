// Counts tasks in flight on the executor so that their owner can wait for the last one before
// it goes away. Unlike base::WaitGroup it notifies under its lock, so a waiter that returns may
// destroy the counter at once. Safe from any thread.
#pragma once

#include "base/mutex.h"

namespace cv::wireguard::device {

class TaskCounter {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++count_;
  }
  void Done() {
    base::MutexLock lock(mu_);
    if (--count_ == 0) zero_.NotifyAll();
  }
  void Wait() {
    base::MutexLock lock(mu_);
    zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar zero_;
  long count_ GUARDED_BY(mu_) = 0;
};

}  // namespace cv::wireguard::device
