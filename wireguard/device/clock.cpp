#include "wireguard/device/clock.h"

#include <atomic>

namespace cv::wireguard::device {
namespace {

std::atomic<TimeSource*> installed{nullptr};

}  // namespace

Clock::time_point Clock::now() noexcept {
  if (const TimeSource* source = installed.load(std::memory_order_acquire)) return source->Now();
  return std::chrono::steady_clock::now();
}

void SetTimeSource(TimeSource* source) { installed.store(source, std::memory_order_release); }

TimeSource* InstalledTimeSource() { return installed.load(std::memory_order_acquire); }

}  // namespace cv::wireguard::device
