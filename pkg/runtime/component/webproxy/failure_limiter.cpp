#include "pkg/runtime/component/webproxy/failure_limiter.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/mutex.h"

namespace cv::component::webproxy {
namespace {
// Past this many addresses, full buckets (which hold nothing a new one would not) are dropped.
constexpr std::size_t kPruneAbove = 4096;
}  // namespace

FailureLimiter::FailureLimiter(std::shared_ptr<base::TimeSource> clock, double rate, double burst)
    : clock_(std::move(clock)), rate_(rate), burst_(burst) {}

FailureLimiter::Bucket& FailureLimiter::Refilled(const std::string& address, base::Time now) {
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
  Bucket& bucket = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now.Sub(bucket.at)).count();
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, elapsed) * rate_);
    bucket.at = now;
  }
  return bucket;
}

bool FailureLimiter::Blocked(const std::string& address) {
  base::MutexLock lock(mu_);
  return Refilled(address, clock_->Now()).tokens < 1;
}

void FailureLimiter::Failed(const std::string& address) {
  base::MutexLock lock(mu_);
  const base::Time now = clock_->Now();
  Bucket& bucket = Refilled(address, now);
  bucket.tokens = std::max(0.0, bucket.tokens - 1);
  if (buckets_.size() <= kPruneAbove) return;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double elapsed = std::chrono::duration<double>(now.Sub(it->second.at)).count();
    it = it->second.tokens + elapsed * rate_ >= burst_ ? buckets_.erase(it) : std::next(it);
  }
}

}  // namespace cv::component::webproxy
