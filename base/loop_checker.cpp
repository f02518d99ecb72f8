#include "base/loop_checker.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "base/thread_name.h"

namespace cv::base {

void LoopChecker::Fail(const char* file, int line) {
  fmt::print(stderr, "{}:{}: called off its loop, on thread {}\n", file, line, ThreadName());
  std::fflush(stderr);
  std::abort();
}

}  // namespace cv::base
