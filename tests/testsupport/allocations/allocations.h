// Counts calls of the global operator new, for tests and benchmarks that show a path allocates
// nothing. A program that links this library has its operator new and delete replaced by
// counting ones over malloc and free; sanitizer builds keep their runtime's own and count nothing.
#pragma once

#include <cstdint>

namespace cv::allocations {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCounted = false;
#else
inline constexpr bool kCounted = true;
#endif

// The operator new calls from its construction on: of the thread that made it, or of every
// thread with kAllThreads. Counting every thread costs a shared atomic increment per allocation
// while such a counter exists.
class Counter {
 public:
  enum Scope { kThisThread, kAllThreads };

  explicit Counter(Scope scope = kThisThread);
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  std::uint64_t Count() const;

 private:
  const Scope scope_;
  const std::uint64_t start_;
};

}  // namespace cv::allocations
