#include "pkg/api/connection_shares.h"

#include <algorithm>

#include "base/mutex.h"

namespace cv::api {

ConnectionShares::ConnectionShares(std::size_t total, std::size_t per_caller)
    : total_(total), per_caller_(std::min(per_caller, total)) {}

bool ConnectionShares::Full() const {
  base::MutexLock lock(mu_);
  return taken_ >= total_;
}

bool ConnectionShares::Take(const std::string& caller) {
  base::MutexLock lock(mu_);
  if (taken_ >= total_) return false;
  std::size_t& held = held_[caller];
  if (held >= per_caller_) {
    if (held == 0) held_.erase(caller);
    return false;
  }
  ++held;
  ++taken_;
  return true;
}

void ConnectionShares::Give(const std::string& caller) {
  base::MutexLock lock(mu_);
  auto it = held_.find(caller);
  if (it == held_.end()) return;
  --taken_;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace cv::api
