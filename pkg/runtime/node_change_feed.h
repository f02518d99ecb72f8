// One source of the runtime's loop: its subscription to the node list's changes. The loop's
// ready signal watches the queue from the subscription until the queue is closed and drained,
// or the loop ends. Used on the loop only.
#pragma once

#include <utility>

#include "base/chan.h"
#include "base/ready_signal.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle.h"

namespace cv::runtime {

class NodeChangeFeed {
 public:
  explicit NodeChangeFeed(base::ReadySignalPtr ready) : ready_(std::move(ready)) {}

  bool Subscribed() const { return changes_ != nullptr; }
  // Subscribes to the service's changes, with the current state as the first.
  void Subscribe(runshared::NodeLifecycleService& nodes);
  // Whether a change waits.
  bool Pending() const { return changes_ && changes_->Size() > 0; }
  // Whether a change, or the queue's close, waits to be taken.
  bool Ready() const { return changes_ && (changes_->Size() > 0 || changes_->Closed()); }
  // Takes one change; false once the queue is closed and drained, which ends the subscription.
  bool Take();
  // Ends the subscription, telling the service when there is one.
  void End(runshared::NodeLifecycleService* nodes);

 private:
  // Stops waiting on the queue and drops it.
  void Drop();

  const base::ReadySignalPtr ready_;
  runshared::NodeLifecycleSubscriberID subscriber_id_ = 0;
  base::ChanPtr<runshared::NodeLifecycleChanged> changes_;
};

}  // namespace cv::runtime
