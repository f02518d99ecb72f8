// DropReport: the packets a device dropped and when to say so, at most once per interval, so
// that a host side that cannot keep up shows in the log without flooding it. The caller passes
// the monotonic time (RateJuggler::MonotonicNanos), so tests choose it. Lock-free; safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace cv::wireguard::tun {

class DropReport {
 public:
  explicit DropReport(std::int64_t interval_ns) : interval_ns_(interval_ns) {}

  // Counts n drops at now_ns. When a report is due (the first drop, then the first one an
  // interval or more after the last report), the drops since the last report, this call's
  // included; otherwise none.
  std::optional<std::uint64_t> Add(std::uint64_t n, std::int64_t now_ns);

 private:
  const std::int64_t interval_ns_;
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<std::int64_t> next_report_ns_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace cv::wireguard::tun
