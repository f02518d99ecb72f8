// Jitter spreads periodic work so that many nodes do not act in lockstep.
#pragma once

#include <chrono>

namespace cv::base {

// A duration drawn uniformly from [0.5, 1.5] x nominal. Safe from any thread.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds nominal);

}  // namespace cv::base
