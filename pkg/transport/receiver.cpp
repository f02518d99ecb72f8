#include "pkg/transport/receiver.h"

namespace cv::transport {

void ReceiverRegistration::Normalize() {
  if (receiver && receiver_id == 0) receiver_id = receiver.Identity();
}

}  // namespace cv::transport
