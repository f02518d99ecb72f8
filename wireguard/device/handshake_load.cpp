#include "wireguard/device/handshake_load.h"

namespace cv::wireguard::device {

bool HandshakeLoad::UnderLoad(std::size_t queued, std::int64_t now) {
  if (queued >= kQueueHandshakeLoadLimit) {
    under_load_until_ =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(kUnderLoadAfterTime).count();
    return true;
  }
  return now < under_load_until_.load();
}

}  // namespace cv::wireguard::device
