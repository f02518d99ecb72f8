// LaunchAPI: a part that is started and stopped as a whole (a profile's runtime, the profiles
// managers). Stop only asks; WaitStopped is where the caller waits.
#pragma once

#include "base/error.h"

namespace cv::utils {

class LaunchAPI {
 public:
  virtual ~LaunchAPI() = default;

  virtual base::Error Start() = 0;
  // Asks the part to stop and returns at once.
  virtual void Stop() = 0;
  // Blocks until the part has stopped.
  virtual void WaitStopped() = 0;
};

}  // namespace cv::utils
