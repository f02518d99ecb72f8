// Watchdog: how the framework's unlimited waits stay visible. Waiting for a component's loop or
// for its RPC handlers has no limit by contract (they must end on their own); every interval
// that passes without the end gives the waiter a chance to log, so a stuck component shows.
#pragma once

#include <chrono>
#include <functional>

#include "base/time.h"
#include "pkg/runtime/component/events.h"

namespace cv::component {

struct Watchdog {
  // Waits for the completion up to d; true once it is complete. Tests replace it to end
  // intervals themselves.
  using IntervalWait = std::function<bool(Completion& completion, base::Duration d)>;

  base::Duration interval = std::chrono::seconds(10);
  IntervalWait wait;  // empty: Completion::WaitFor

  // Returns once completion is complete; after every interval that passes first, late(elapsed)
  // with elapsed = interval, 2 x interval, ...
  void Await(Completion& completion, const std::function<void(base::Duration)>& late) const;
};

}  // namespace cv::component
