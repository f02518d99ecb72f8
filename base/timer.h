// Timer: a one-shot timer on the process-wide executor, like Go's time.AfterFunc. The callback
// runs on an executor thread and should only post or signal. A timer keeps itself alive until it
// fires or is stopped, so dropping the handle does not stop it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace cv::base {

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Calls fn once after d.
  static std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  // True when this call kept the callback from running; false when it already ran (or is
  // running: Stop never waits for it) or the timer was stopped before.
  bool Stop();
  // Re-arms the timer to call fn after d, whether or not it fired already. True when the timer
  // was still pending.
  bool Reset(Duration d);

 private:
  struct State;
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace cv::base
