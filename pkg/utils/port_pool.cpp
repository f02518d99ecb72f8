#include "pkg/utils/port_pool.h"

#include "base/mutex.h"

namespace cv::utils {

PortPool NewPortPool(std::uint16_t start, std::uint16_t end) {
  std::deque<std::uint16_t> ports;
  if (start != 0 && end != 0 && end >= start) {
    for (std::uint32_t port = start; port <= end; ++port) {
      ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  return PortPool(std::move(ports));
}

std::uint16_t PortPool::Get() {
  base::MutexLock lock(mu_);
  if (free_.empty()) return 0;
  const std::uint16_t port = free_.front();
  free_.pop_front();
  return port;
}

void PortPool::Put(std::uint16_t port) {
  base::MutexLock lock(mu_);
  free_.push_back(port);
}

}  // namespace cv::utils
