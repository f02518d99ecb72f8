// A sleep that ends early when its context ends.
#pragma once

#include "base/context.h"

namespace cv::utils {

// Waits for d; true when it elapsed, false as soon as ctx ends first (at once when it already
// has).
inline bool SleepWithContext(const base::Context& ctx, base::Clock::duration d) {
  return !ctx.Wait(d);
}

}  // namespace cv::utils
