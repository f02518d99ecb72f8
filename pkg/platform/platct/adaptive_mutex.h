// A mutex that spins briefly before it blocks. The tracker's critical sections last well under a
// microsecond, and a thread that sleeps on a contended std::mutex costs a futex wake-up and a
// context switch, which serialises all threads behind the sleeper.
#pragma once

#include <mutex>

namespace cv::platct {

// A hint to the processor that the thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How often a waiter retries before it blocks.
inline constexpr int kSpinsBeforeBlocking = 64;

class AdaptiveMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpinsBeforeBlocking; ++i) {
      if (mu_.try_lock()) return;
      CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace cv::platct
