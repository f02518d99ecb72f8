// PortPool: the free ports of a fixed range, handed out from the front and taken back at the
// back, so a port just given back is the last to be reused. Safe from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "base/mutex.h"

namespace cv::utils {

class PortPool {
 public:
  PortPool(const PortPool&) = delete;
  PortPool& operator=(const PortPool&) = delete;

  // The first free port, removed from the pool; 0 when the pool is empty.
  std::uint16_t Get();
  // Appends port at the back, unchecked.
  void Put(std::uint16_t port);

 private:
  friend PortPool NewPortPool(std::uint16_t start, std::uint16_t end);
  explicit PortPool(std::deque<std::uint16_t> free) : free_(std::move(free)) {}

  base::Mutex mu_;
  std::deque<std::uint16_t> free_ GUARDED_BY(mu_);
};

// The ports start..end in ascending order; empty unless both are non-zero and end >= start.
PortPool NewPortPool(std::uint16_t start, std::uint16_t end);

}  // namespace cv::utils
