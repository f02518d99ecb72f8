// The timing of STUN transactions, read by the whole ICE agent. DefaultTiming never changes.
#pragma once

#include <chrono>

namespace cv::stun {

struct Timing {
  int required_successes = 2;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(5);
  // Lifetime of a response receiver in a demultiplexer's transaction table.
  std::chrono::nanoseconds request_deadline = std::chrono::seconds(15);
  std::chrono::nanoseconds initial_retry_interval = std::chrono::milliseconds(500);
  std::chrono::nanoseconds detect_srflx_idle_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(25);
  std::chrono::nanoseconds connection_refresh_interval = std::chrono::seconds(5);
};

inline constexpr Timing DefaultTiming{};

}  // namespace cv::stun
