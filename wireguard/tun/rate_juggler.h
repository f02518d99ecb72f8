// RateJuggler: a lock-free estimate of the bytes per second a TUN device moves, shared by its
// reader and its writer. Whoever notices the end of a measurement period publishes the rate of
// that period; everyone else only adds to the count.
#pragma once

#include <atomic>
#include <cstdint>

namespace cv::wireguard::tun {

// Measurement period and the rate above which the reader spins on an empty ring.
inline constexpr std::int64_t kRateMeasurementGranularityNs = 500'000'000;
inline constexpr std::uint64_t kSpinloopRateThreshold = 100'000'000;  // bytes/s: 800 Mbit/s
// The published rate is fresh while its period started at most this long ago.
inline constexpr std::int64_t kSpinloopWindowNs = 1'000'000'000;
inline constexpr std::int64_t kSpinloopDurationNs = 12'500;

class RateJuggler {
 public:
  // Counts byte_count at monotonic time now_ns and publishes a new rate once a period is over.
  void Update(std::uint64_t byte_count, std::int64_t now_ns);
  void Update(std::uint64_t byte_count) { Update(byte_count, MonotonicNanos()); }

  // Whether a read starting at now_ns should spin: the rate is high and fresh.
  bool ShouldSpin(std::int64_t now_ns) const;

  // The last published rate in bytes per second.
  std::uint64_t Current() const { return current_.load(std::memory_order_relaxed); }

  static std::int64_t MonotonicNanos();

 private:
  std::atomic<std::uint64_t> current_{0};
  std::atomic<std::uint64_t> next_byte_count_{0};
  std::atomic<std::int64_t> next_start_time_{0};
  std::atomic<bool> changing_{false};
};

}  // namespace cv::wireguard::tun
