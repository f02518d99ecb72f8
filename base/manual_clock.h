// ManualClock: a TimeSource for tests whose time moves only when the test calls Advance. Due
// timers fire and due tickers tick inside Advance, on the advancing thread, in time order; a
// callback may arm further timers, which fire in the same Advance when they fall due within it.
// WaitForTimers lets a test wait, without a time limit of its own, until another thread has armed
// what it expects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace cv::base {

class ManualClock final : public TimeSource {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1714557600, 0)) : now_(start) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time Now() const override;
  std::shared_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Ticker> NewTicker(Duration period) override;

  // Moves the time on by d, firing what falls due on the way; returns the number of timer
  // callbacks run (ticks not counted).
  int Advance(Duration d);
  // One-shot timers armed and neither fired nor stopped.
  int PendingTimers() const;
  // Whether a one-shot timer due exactly at due is pending.
  bool HasTimerAt(Time due) const;
  // Blocks until at least n one-shot timers are pending.
  void WaitForTimers(int n) const;

 private:
  struct Entry {
    std::function<void()> fire;     // runs outside the lock
    std::shared_ptr<bool> stopped;  // set by Stop and by firing; guarded by mu_
  };
  class Handle;
  class ManualTicker;
  using Key = std::pair<Time, std::uint64_t>;  // due time, then arming order

  int PendingTimersLocked() const REQUIRES(mu_);
  // Ticks every ticker due at or before until, first the earliest; false when none is.
  bool TickOneLocked(Time until, const Time* next_timer) REQUIRES(mu_);
  void Changed();

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  Time now_ GUARDED_BY(mu_);
  std::map<Key, Entry> pending_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::vector<std::weak_ptr<ManualTicker>> tickers_ GUARDED_BY(mu_);
};

}  // namespace cv::base
