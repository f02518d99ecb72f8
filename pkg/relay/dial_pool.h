// DialPool: at most four threads for the blocking underlay dials of relay connections and region
// probes, so no executor handler ever waits on a dial. They start when dials come and end when
// idle; the pool is made on first use and never torn down, like the process executor.
#pragma once

#include <functional>

namespace cv::relay {

// Runs fn on one of the dial threads.
void RunOnDialThread(std::function<void()> fn);

}  // namespace cv::relay
