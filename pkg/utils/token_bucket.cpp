#include "pkg/utils/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/mutex.h"
#include "pkg/utils/wakeup.h"

namespace cv::utils {

TokenBucket::TokenBucket(int rate, int burst, std::shared_ptr<base::TimeSource> clock)
    : interval_(base::Duration(std::chrono::seconds(1)) / std::max(rate, 1)),
      tolerance_(interval_ * std::max(burst, 1)),
      clock_(std::move(clock)),
      full_at_(clock_->Now()) {}

bool TokenBucket::TakeLocked(base::Duration* wait) {
  const base::Time now = clock_->Now();
  if (full_at_ < now) full_at_ = now;
  const base::Time after = full_at_.Add(interval_);
  const base::Duration ahead = after.Sub(now);
  if (ahead <= tolerance_) {
    full_at_ = after;
    return true;
  }
  *wait = ahead - tolerance_;
  return false;
}

bool TokenBucket::TryTake() {
  base::MutexLock lock(mu_);
  base::Duration wait{};
  return TakeLocked(&wait);
}

boost::asio::awaitable<base::Error> TokenBucket::Wait(base::Context ctx) {
  for (;;) {
    if (ctx.Done()) co_return ctx.Err();
    base::Duration wait{};
    {
      base::MutexLock lock(mu_);
      if (TakeLocked(&wait)) co_return base::Error();
    }
    if (!co_await AsyncSleepOn(*clock_, ctx, wait)) co_return ctx.Err();
  }
}

}  // namespace cv::utils
