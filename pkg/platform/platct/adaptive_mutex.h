// A mutex that spins briefly before it blocks. The tracker's critical sections last well under a
// microsecond, and a thread that sleeps on a contended std::mutex costs a futex wake-up and a
// context switch, which serialises all threads behind the sleeper. Taking and releasing a free
// one is a single atomic operation each, inline: a packet takes several.
#pragma once

#include <atomic>

#include "base/thread_annotations.h"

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

// Held by base::MutexLock. The analysis takes the lock's own implementation on trust.
class CAPABILITY("mutex") AdaptiveMutex {
 public:
  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    int state = kFree;
    if (state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire)) return;
    LockContended();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    int state = kFree;
    return state_.compare_exchange_strong(state, kHeld, std::memory_order_acquire);
  }
  void Unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) {
      state_.notify_one();
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  // Held, and a thread may be blocked in LockContended: the holder's unlock wakes one.
  static constexpr int kHeldWithWaiters = 2;

  void LockContended() NO_THREAD_SAFETY_ANALYSIS {
    for (int i = 0; i < kSpinsBeforeBlocking; ++i) {
      CpuRelax();
      if (state_.load(std::memory_order_relaxed) == kFree && TryLock()) return;
    }
    // Whoever takes it from here on marks it as waited for, so that no unlock skips the wake-up
    // of a blocked thread; a thread that takes it this way may wake one waiter too many.
    while (state_.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree) {
      state_.wait(kHeldWithWaiters, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

}  // namespace cv::platct
