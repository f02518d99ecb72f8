#include "base/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/cpu_count.h"
#include "base/thread_name.h"

namespace cv::base {
namespace {

thread_local bool on_executor_thread = false;

}  // namespace

Executor& Executor::Get() {
  // Leaked on purpose: joining the pool at exit would race with handlers that still use
  // statics being destroyed, and the threads must never be destroyed unjoined.
  static Executor* executor = new Executor();
  return *executor;
}

Executor::Executor() : work_(io_.get_executor()), serial_work_(serial_io_.get_executor()) {
  // Half the CPUs the process may use, at least 2: handlers are short and never block, and the
  // work that keeps a CPU busy (the engine's workers, the loops) has threads of its own.
  unsigned count = std::max(2u, UsableCpuCount() / 2);
  threads_.reserve(count);
  // A handler that throws ends the process (std::terminate), as a programming error should.
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      SetThreadName("executor");
      on_executor_thread = true;
      io_.run();
    });
  }
  serial_thread_ = std::thread([this] {
    SetThreadName("executor-serial");
    on_executor_thread = true;
    serial_io_.run();
  });
}

void Executor::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

bool OnExecutorThread() { return on_executor_thread; }

void AssertMayBlock([[maybe_unused]] std::string_view what) {
#ifndef NDEBUG
  if (!on_executor_thread) return;
  fmt::print(stderr, "{} would block executor thread {}\n", what, ThreadName());
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace cv::base
