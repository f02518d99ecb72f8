#include "pkg/platform/platfw/flow_rules.h"

#include <utility>

namespace cv::platfw {

std::optional<std::size_t> FlowRuleMap::Find(platct::FlowID id) {
  std::lock_guard lock(mu_);
  const auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

void FlowRuleMap::Erase(platct::FlowID id) {
  {
    std::lock_guard lock(mu_);
    positions_.erase(id);
  }
  base::MutexLock lock(rebuild_mu_);
  if (rebuilding_) rebuilt_.erase(id);
}

void FlowRuleMap::Clear() {
  std::lock_guard lock(mu_);
  positions_.clear();
}

void FlowRuleMap::BeginRebuild() {
  base::MutexLock lock(rebuild_mu_);
  rebuilding_ = true;
  rebuilt_.clear();
}

void FlowRuleMap::RecordRebuilt(platct::FlowID id, std::size_t position) {
  base::MutexLock lock(rebuild_mu_);
  rebuilt_[id] = position;
}

void FlowRuleMap::FinishRebuild() {
  std::lock_guard lock(mu_);
  base::MutexLock rebuild_lock(rebuild_mu_);
  positions_ = std::exchange(rebuilt_, {});
  rebuilding_ = false;
}

}  // namespace cv::platfw
