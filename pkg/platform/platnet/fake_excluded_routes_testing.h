// For tests: an excluded-route manager that counts its leases.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/platform/platnet/excluded_route.h"

namespace cv::platnet::testing {

class FakeExcludedRoutes : public ExcludedRouteManager {
 public:
  // What AcquireExcludedRoute and Release fail with, when set.
  base::Error acquire_error;
  base::Error release_error;

  base::Result<std::shared_ptr<ExcludedRouteLease>> AcquireExcludedRoute(
      const base::Context&, const base::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    if (acquire_error) return acquire_error;
    acquired_.push_back(prefix);
    ++active_;
    return std::shared_ptr<ExcludedRouteLease>(std::make_shared<Lease>(this));
  }

  int active() {
    std::lock_guard lock(mu_);
    return active_;
  }
  int releases() {
    std::lock_guard lock(mu_);
    return releases_;
  }
  std::vector<base::Prefix> acquired() {
    std::lock_guard lock(mu_);
    return acquired_;
  }

 private:
  class Lease : public ExcludedRouteLease {
   public:
    explicit Lease(FakeExcludedRoutes* owner) : owner_(owner) {}
    base::Error Release(const base::Context& ctx) override {
      // Released leases must be given back with a context that is still alive.
      if (ctx.Done()) return base::Error::New("release with an ended context");
      std::lock_guard lock(owner_->mu_);
      ++owner_->releases_;
      if (owner_->release_error) return owner_->release_error;
      if (!released_.exchange(true)) --owner_->active_;
      return {};
    }

   private:
    FakeExcludedRoutes* owner_;
    std::atomic<bool> released_{false};
  };

  std::mutex mu_;
  std::vector<base::Prefix> acquired_;
  int active_ = 0;
  int releases_ = 0;
};

}  // namespace cv::platnet::testing
