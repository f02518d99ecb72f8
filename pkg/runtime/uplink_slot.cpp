#include "pkg/runtime/uplink_slot.h"

namespace cv::runtime {

void UplinkSlot::Start(std::shared_ptr<uplink::Uplink> uplink, const std::string& mode) {
  uplink_ = std::move(uplink);
  events_ = base::MakeChan<uplink::Notification>(kQueueCapacity);
  events_->Watch(ready_);
  uplink_->RegisterObserver(events_);
  uplink_->Start(mode);
}

void UplinkSlot::Stop(const std::string& reason) {
  uplink_->Stop(reason);
  uplink_->UnregisterObserver(events_);
  uplink_.reset();
  events_->Unwatch(ready_);
  events_->Close();
  events_.reset();
}

}  // namespace cv::runtime
