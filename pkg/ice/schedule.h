// The per-peer check schedule: both nodes of a pair derive the same second, minute and hour from
// their two serials, so their re-checks start in the same second of their clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/fsm/strand_loop.h"

namespace cv::ice {

using WallClock = std::chrono::system_clock;

// h = h * 31 + byte over the longer text with the shorter one XORed into its start (a on equal
// lengths), modulo m. The order of a and b does not matter.
std::uint32_t ComputeTimerOffset(std::string_view a, std::string_view b, std::uint32_t m);

struct Schedule {
  int hour = 0;    // 0..23
  int minute = 0;  // 5..54, always equal to second
  int second = 0;

  // The next time after now at this schedule's second of a minute.
  WallClock::time_point NextMinute(WallClock::time_point now) const;
  // "%02d:%02d:%02d".
  std::string String() const;
};

Schedule ScheduleFor(std::string_view local_serial, std::string_view peer_serial);

using SchedulerCallbackFunc = std::function<void(WallClock::time_point tick)>;

struct SchedulerConfig {
  std::string local_serial;
  std::string peer_serial;
  SchedulerCallbackFunc every_minute;  // each may be none
  SchedulerCallbackFunc every_hour;
  SchedulerCallbackFunc every_day;
  // Timers run on this strand, and so do the callbacks; Stop is called on it too.
  std::shared_ptr<fsm::Strand> strand;
  // The wall clock; none: system_clock. Minutes and hours are those of the local time zone.
  std::function<WallClock::time_point()> now;
};

// Ticks at the schedule's second of every minute; the hourly callback runs at its minute, the
// daily one at its hour and minute. Lives on its strand: no task of its own.
class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  static std::shared_ptr<Scheduler> Start(SchedulerConfig config);
  // No callback runs after Stop; a second Stop does nothing. On the strand.
  void Stop();
  const ice::Schedule& Schedule() const { return schedule_; }

  explicit Scheduler(SchedulerConfig config);

 private:
  void Arm(std::chrono::nanoseconds d);
  void OnTick();

  SchedulerConfig config_;
  const ice::Schedule schedule_;
  std::shared_ptr<fsm::StrandTimer> timer_;
  bool stopped_ = false;
};

}  // namespace cv::ice
