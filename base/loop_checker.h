// LoopChecker: checks that the state a loop owns is touched only from that loop's thread.
//
//   base::LoopChecker loop_checker_;   // bound by the loop's thread when it starts
//   int pending_ GUARDED_BY(loop_checker_) = 0;
//
//   void Component::OnEvent() {
//     DCHECK_ON_LOOP(loop_checker_);
//     ++pending_;
//   }
//
// DCHECK_ON_LOOP ends the process, naming the place, when called from another thread; it is
// active in builds without NDEBUG and in sanitizer builds, and checks nothing otherwise. For the
// thread-safety analysis the checker is a capability that DCHECK_ON_LOOP asserts, so fields
// GUARDED_BY it are read only after the check. A checker not yet bound passes any thread: state
// is set up before its loop starts.
#pragma once

#include <atomic>
#include <thread>

#include "base/thread_annotations.h"

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_DCHECK_IS_ON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CV_DCHECK_IS_ON 1
#endif
#endif
#ifndef CV_DCHECK_IS_ON
#define CV_DCHECK_IS_ON 0
#endif

namespace cv::base {

class CAPABILITY("loop") LoopChecker {
 public:
  // From now on only the calling thread passes (the loop's thread, as it starts).
  void Bind() { thread_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  // Unbinds: any thread passes until the next Bind (the loop has ended).
  void Detach() { thread_.store(std::thread::id(), std::memory_order_relaxed); }
  // Whether the caller may touch the loop's state: unbound, or on the bound thread.
  bool CalledOnLoop() const {
    std::thread::id bound = thread_.load(std::memory_order_relaxed);
    return bound == std::thread::id() || bound == std::this_thread::get_id();
  }
  // With checks on, ends the process naming file:line when CalledOnLoop is false; see
  // DCHECK_ON_LOOP.
  void Check([[maybe_unused]] const char* file, [[maybe_unused]] int line) const
      ASSERT_CAPABILITY(this) {
#if CV_DCHECK_IS_ON
    if (!CalledOnLoop()) Fail(file, line);
#endif
  }

 private:
  [[noreturn]] static void Fail(const char* file, int line);

  std::atomic<std::thread::id> thread_{};
};

}  // namespace cv::base

#define DCHECK_ON_LOOP(checker) (checker).Check(__FILE__, __LINE__)
