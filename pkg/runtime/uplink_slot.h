// The runtime's controller uplink of the moment and the queue of its notifications. Each uplink
// gets a fresh queue, watched by the loop's ready signal, so that a late notification of an
// earlier uplink never reaches the loop. Used on the loop.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/ready_signal.h"
#include "pkg/uplink/notification.h"
#include "pkg/uplink/uplink.h"

namespace cv::runtime {

namespace testing {
class RuntimeTestPeer;
}  // namespace testing

class UplinkSlot {
 public:
  explicit UplinkSlot(base::ReadySignalPtr ready) : ready_(std::move(ready)) {}

  // Whether an uplink is held, and the one held.
  explicit operator bool() const { return uplink_ != nullptr; }
  uplink::Uplink* operator->() const { return uplink_.get(); }
  bool IsUp() const { return uplink_ && uplink_->IsUp(); }

  // Holds uplink and starts it in mode, observed through a fresh queue.
  void Start(std::shared_ptr<uplink::Uplink> uplink, const std::string& mode);
  // Stops the uplink held and drops its queue: what it still holds, or gets late, is never taken.
  void Stop(const std::string& reason);

  bool NotificationPending() const { return events_ && events_->Size() > 0; }
  std::optional<uplink::Notification> TakeNotification() { return events_->TryRecv(); }

 private:
  friend class testing::RuntimeTestPeer;

  static constexpr std::size_t kQueueCapacity = 64;

  const base::ReadySignalPtr ready_;
  std::shared_ptr<uplink::Uplink> uplink_;
  base::ChanPtr<uplink::Notification> events_;
};

}  // namespace cv::runtime
