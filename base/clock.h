// TimeSource: wall time, one-shot timers and tickers behind one interface, so that code which
// waits can run on a manual clock in its tests (base/manual_clock.h). SystemClock() is the real
// one; its callbacks run on the process-wide executor (base/timer.h). Callbacks should only post
// or signal. Every method is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"

namespace cv::base {

class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // True when this call kept the callback from running; never waits for a running callback.
  virtual bool Stop() = 0;
};

// Puts the clock's time on C() once per period. C() holds one tick: a tick that finds it full is
// dropped, so a slow reader finds at most one tick waiting.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual const ChanPtr<Time>& C() const = 0;
  // No tick is put on C() once Stop has returned.
  virtual void Stop() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Time Now() const = 0;
  // Now() for measuring intervals on hot paths: the same instant, in an offset left unspecified,
  // which the real clock does not look up (that costs a walk of the zone's rules per call).
  virtual Time Instant() const { return Now(); }
  // Calls fn once after d. Dropping the handle does not stop the timer.
  virtual std::shared_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  virtual std::shared_ptr<Ticker> NewTicker(Duration period) = 0;
};

// The real clock; one instance for the process.
std::shared_ptr<TimeSource> SystemClock();

// Blocks until d has passed on clock (true) or ctx ends first (false).
bool SleepOn(TimeSource& clock, const Context& ctx, Duration d);

// A child of parent that ends with DeadlineExceeded once d has passed on clock; cancel ends it
// with Canceled and stops the clock's timer.
std::pair<Context, CancelFunc> WithTimeoutOn(TimeSource& clock, const Context& parent, Duration d);

}  // namespace cv::base
