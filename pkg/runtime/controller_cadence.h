// When the runtime's loop sends what the controller hears periodically: a status every 2 and a
// component query every 10 of the loop's 1 s ticks while up, and a report 1 s after the last of
// a run of component state changes. Used on the loop; the report's timer posts to the state
// machine from the clock's thread.
#pragma once

#include <memory>
#include <utility>

#include "base/clock.h"
#include "pkg/fsm/fsm.h"

namespace cv::runtime {

class ControllerCadence {
 public:
  explicit ControllerCadence(std::shared_ptr<base::TimeSource> clock) : clock_(std::move(clock)) {}

  struct Due {
    bool status = false;
    bool query = false;
  };
  // One tick of the loop: what is due now. Out of "Up" the counts start again.
  Due Tick(bool up);
  // "Report Pending" to the machine in 1 s, in place of one still waiting.
  void ScheduleReport(std::weak_ptr<fsm::FSM> machine);
  // Drops the report still waiting.
  void Stop();

 private:
  static constexpr int kStatusTicks = 2;
  static constexpr int kQueryTicks = 10;

  const std::shared_ptr<base::TimeSource> clock_;
  int status_countdown_ = kStatusTicks;
  int query_countdown_ = kQueryTicks;
  std::shared_ptr<base::ClockTimer> report_debounce_;
};

}  // namespace cv::runtime
