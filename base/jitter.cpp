#include "base/jitter.h"

#include <random>

namespace cv::base {

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds nominal) {
  // One generator per thread: no lock, and no two threads share a sequence.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
      static_cast<double>(nominal.count()) * factor(generator)));
}

}  // namespace cv::base
