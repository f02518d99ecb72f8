#include "wireguard/tun/rate_juggler.h"

#include <chrono>
#include <cstdint>

namespace cv::wireguard::tun {

void RateJuggler::Update(std::uint64_t byte_count, std::int64_t now_ns) {
  const std::uint64_t total = next_byte_count_.fetch_add(byte_count) + byte_count;
  const std::int64_t elapsed = now_ns - next_start_time_.load();
  if (elapsed < kRateMeasurementGranularityNs) return;
  bool expected = false;
  if (!changing_.compare_exchange_strong(expected, true)) return;
  next_start_time_.store(now_ns);
  const auto elapsed_ns = static_cast<std::uint64_t>(elapsed);
  // total * 1e9 overflows only beyond 18 GB in one period; then divide first.
  constexpr std::uint64_t kNoOverflow = UINT64_MAX / 1'000'000'000;
  current_.store(total <= kNoOverflow ? total * 1'000'000'000 / elapsed_ns
                                      : total / elapsed_ns * 1'000'000'000);
  next_byte_count_.store(0);
  changing_.store(false);
}

bool RateJuggler::ShouldSpin(std::int64_t now_ns) const {
  return current_.load() >= kSpinloopRateThreshold &&
         now_ns - next_start_time_.load() <= kSpinloopWindowNs;
}

std::int64_t RateJuggler::MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace cv::wireguard::tun
