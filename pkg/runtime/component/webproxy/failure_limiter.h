// FailureLimiter: bounds the failed sign-ins of each client address with a token bucket
// (rate tokens a second, up to burst). A failure takes a token; an address whose bucket is empty
// is refused before its credentials are checked. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"

namespace cv::component::webproxy {

class FailureLimiter {
 public:
  FailureLimiter(std::shared_ptr<base::TimeSource> clock, double rate, double burst);

  // Whether address has no failure left to spend now.
  bool Blocked(const std::string& address);
  // Spends one failure of address.
  void Failed(const std::string& address);

 private:
  struct Bucket {
    double tokens = 0;
    base::Time at;
  };
  // The bucket of address refilled up to now; mu_ held.
  Bucket& Refilled(const std::string& address, base::Time now);

  const std::shared_ptr<base::TimeSource> clock_;
  const double rate_;
  const double burst_;
  base::Mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace cv::component::webproxy
