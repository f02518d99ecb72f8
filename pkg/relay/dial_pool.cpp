#include "pkg/relay/dial_pool.h"

#include <utility>

#include "base/on_demand_pool.h"

namespace cv::relay {

void RunOnDialThread(std::function<void()> fn) {
  // Never destroyed: its threads outlive static destruction untouched.
  static base::OnDemandPool* threads = new base::OnDemandPool("relay-dial", 4);
  threads->Post(std::move(fn));
}

}  // namespace cv::relay
