#include "wireguard/device/keypair.h"

#include <utility>

namespace cv::wireguard::device {

void NextKeypair::Store(std::shared_ptr<Keypair> keypair) {
  pointer_.store(keypair.get(), std::memory_order_release);
  keypair_ = std::move(keypair);
}

std::shared_ptr<Keypair> Keypairs::Next() const {
  base::ReaderLock lock(mutex);
  return next.Load();
}

std::shared_ptr<Keypair> Keypairs::Current() const {
  base::ReaderLock lock(mutex);
  return current;
}

}  // namespace cv::wireguard::device
