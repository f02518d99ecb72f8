#include "pkg/runtime/lifecycle_action.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace cv::runtime {

void PendingLifecycleAction::Schedule(std::string state, std::function<void()> prepare,
                                      std::function<void()> run) {
  if (pending_) {
    throw std::logic_error(
        fmt::format("lifecycle action for state {} is already pending", pending_->state));
  }
  pending_ = Action{std::move(state), std::move(prepare), std::move(run)};
}

void PendingLifecycleAction::RunFor(const std::string& new_state) {
  if (!pending_ || pending_->state != new_state) return;
  Action action = std::move(*pending_);
  pending_.reset();
  if (action.prepare) action.prepare();
  if (action.run) action.run();
}

}  // namespace cv::runtime
