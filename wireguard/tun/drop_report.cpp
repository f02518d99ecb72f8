#include "wireguard/tun/drop_report.h"

namespace cv::wireguard::tun {

std::optional<std::uint64_t> DropReport::Add(std::uint64_t n, std::int64_t now_ns) {
  unreported_.fetch_add(n);
  std::int64_t next = next_report_ns_.load();
  // Only the caller that moves the next report time on reports; the others only count.
  if (now_ns < next || !next_report_ns_.compare_exchange_strong(next, now_ns + interval_ns_)) {
    return std::nullopt;
  }
  return unreported_.exchange(0);
}

}  // namespace cv::wireguard::tun
