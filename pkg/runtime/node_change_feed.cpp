#include "pkg/runtime/node_change_feed.h"

#include <tuple>

namespace cv::runtime {

void NodeChangeFeed::Subscribe(runshared::NodeLifecycleService& nodes) {
  std::tie(subscriber_id_, changes_) = nodes.Subscribe(true);
  changes_->Watch(ready_);
}

bool NodeChangeFeed::Take() {
  if (changes_->TryRecv()) return true;
  Drop();
  return false;
}

void NodeChangeFeed::End(runshared::NodeLifecycleService* nodes) {
  if (!changes_) return;
  if (nodes != nullptr) nodes->Unsubscribe(subscriber_id_);
  Drop();
}

void NodeChangeFeed::Drop() {
  changes_->Unwatch(ready_);
  changes_.reset();
}

}  // namespace cv::runtime
