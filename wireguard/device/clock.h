// The engine's monotonic clock. It reads steady_clock unless a test has installed a TimeSource:
// then every age the engine measures (keypairs, handshake pacing, cookies, probes) and every peer
// timer follows that source, so a test can step through minutes of protocol time at once.
#pragma once

#include <chrono>
#include <functional>

namespace cv::wireguard::device {

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// Time for the engine in place of steady_clock. Arm schedules fire for the source's time now +
// delay, replacing an earlier arming of the same key; Disarm cancels it. Both may be called from
// any thread, also from within a fire call, so a source runs fire without its own locks held.
class TimeSource {
 public:
  virtual Clock::time_point Now() const = 0;
  virtual void Arm(const void* key, Clock::duration delay, std::function<void()> fire) = 0;
  virtual void Disarm(const void* key) = 0;

 protected:
  ~TimeSource() = default;
};

// Installs source, or steady_clock again for none. Only while no device exists: a timer armed
// before keeps the clock it was armed on.
void SetTimeSource(TimeSource* source);
// The installed source, or none.
TimeSource* InstalledTimeSource();

}  // namespace cv::wireguard::device
