#include "pkg/runtime/runshared/diagnostics/dns_rate_meter.h"

#include <chrono>
#include <utility>

namespace cv::runshared {
namespace {

constexpr base::Duration kDNSRateWindow = std::chrono::seconds(60);

}  // namespace

DNSRateMeter::DNSRateMeter(std::function<base::Time()> clock)
    : clock_(clock ? std::move(clock) : [] { return base::Time::Now(); }) {}

double DNSRateMeter::Read(std::uint64_t counter) {
  const base::Time now = clock_();
  if (!started_ || counter < counter_) {
    started_ = true;
    counter_ = counter;
    at_ = now;
    published_.reset();
    return 0;
  }
  const base::Duration elapsed = now.Sub(at_);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(counter - counter_) / seconds : 0;
  if (elapsed >= kDNSRateWindow) {
    published_ = rate;
    counter_ = counter;
    at_ = now;
    return rate;
  }
  return published_ ? *published_ : rate;
}

}  // namespace cv::runshared
