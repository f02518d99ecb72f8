// TokenBucket: a rate limiter of `rate` events per second with bursts of up to `burst`, created
// full, on an injectable clock. Wait takes one token, waiting as a coroutine (no thread blocks)
// until one has refilled or its context ends. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace cv::utils {

class TokenBucket {
 public:
  // rate and burst at least 1.
  TokenBucket(int rate, int burst, std::shared_ptr<base::TimeSource> clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Success with a token taken; ctx's error when it ended first.
  boost::asio::awaitable<base::Error> Wait(base::Context ctx);
  // Takes a token when one is there now.
  bool TryTake();

 private:
  // Refills up to now; then takes a token, or gives how long until one is there.
  bool TakeLocked(base::Duration* wait) REQUIRES(mu_);

  // Kept as the time at which the bucket would be full again, in whole nanoseconds, so that
  // waits end exactly when a token is whole.
  const base::Duration interval_;   // one token's refill time
  const base::Duration tolerance_;  // how far ahead of now `full_at_` may run
  const std::shared_ptr<base::TimeSource> clock_;
  base::Mutex mu_;
  base::Time full_at_ GUARDED_BY(mu_);
};

}  // namespace cv::utils
