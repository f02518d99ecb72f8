#include "pkg/runtime/component/watchdog.h"

namespace cv::component {

void Watchdog::Await(Completion& completion,
                     const std::function<void(base::Duration)>& late) const {
  base::Duration elapsed{};
  for (;;) {
    const bool complete = wait ? wait(completion, interval) : completion.WaitFor(interval);
    if (complete) return;
    elapsed += interval;
    late(elapsed);
  }
}

}  // namespace cv::component
