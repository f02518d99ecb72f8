#include "tests/testsupport/allocations/allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace cv::allocations {
namespace {

thread_local std::uint64_t this_thread_count = 0;
std::atomic<std::uint64_t> all_threads_count{0};
std::atomic<int> all_threads_counters{0};  // the live kAllThreads counters

std::uint64_t CountOf(Counter::Scope scope) {
  return scope == Counter::kAllThreads ? all_threads_count.load() : this_thread_count;
}

// Makes operator new count for every thread from now on when scope asks for it.
std::uint64_t Start(Counter::Scope scope) {
  if (scope == Counter::kAllThreads) ++all_threads_counters;
  return CountOf(scope);
}

}  // namespace

Counter::Counter(Scope scope) : scope_(scope), start_(Start(scope)) {}

Counter::~Counter() {
  if (scope_ == kAllThreads) --all_threads_counters;
}

std::uint64_t Counter::Count() const { return CountOf(scope_) - start_; }

}  // namespace cv::allocations

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  ++cv::allocations::this_thread_count;
  if (cv::allocations::all_threads_counters.load(std::memory_order_relaxed) > 0) {
    cv::allocations::all_threads_count.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc; g++ cannot see that pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
