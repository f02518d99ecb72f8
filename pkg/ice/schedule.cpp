#include "pkg/ice/schedule.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

namespace cv::ice {

std::uint32_t ComputeTimerOffset(std::string_view a, std::string_view b, std::uint32_t m) {
  std::string work(a.size() >= b.size() ? a : b);
  const std::string_view shorter = a.size() >= b.size() ? b : a;
  for (std::size_t i = 0; i < shorter.size(); ++i) work[i] ^= shorter[i];
  std::uint32_t h = 0;
  for (char c : work) h = h * 31 + static_cast<std::uint8_t>(c);
  return h % m;
}

WallClock::time_point Schedule::NextMinute(WallClock::time_point now) const {
  const auto t = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::seconds(second);
  return t > now ? t : t + std::chrono::minutes(1);
}

std::string Schedule::String() const {
  return fmt::format("{:02d}:{:02d}:{:02d}", hour, minute, second);
}

Schedule ScheduleFor(std::string_view local_serial, std::string_view peer_serial) {
  const int minute = static_cast<int>(ComputeTimerOffset(local_serial, peer_serial, 50)) + 5;
  return {.hour = static_cast<int>(ComputeTimerOffset(local_serial, peer_serial, 24)),
          .minute = minute,
          .second = minute};
}

Scheduler::Scheduler(SchedulerConfig config)
    : config_(std::move(config)),
      schedule_(ScheduleFor(config_.local_serial, config_.peer_serial)) {
  if (!config_.now) config_.now = [] { return WallClock::now(); };
}

std::shared_ptr<Scheduler> Scheduler::Start(SchedulerConfig config) {
  auto scheduler = std::make_shared<Scheduler>(std::move(config));
  const auto now = scheduler->config_.now();
  scheduler->Arm(scheduler->schedule_.NextMinute(now) - now);
  return scheduler;
}

void Scheduler::Stop() {
  stopped_ = true;
  if (timer_) timer_->Stop();
  timer_.reset();
}

void Scheduler::Arm(std::chrono::nanoseconds d) {
  timer_ = config_.strand->After(d, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->stopped_) self->OnTick();
  });
}

void Scheduler::OnTick() {
  Arm(std::chrono::minutes(1));
  const std::time_t whole = WallClock::to_time_t(config_.now());
  std::tm local{};
  localtime_r(&whole, &local);
  const int hour = local.tm_hour;
  const int minute = local.tm_min;
  // The schedule's second of this minute. Not through mktime: that re-reads the time zone on
  // every call, which ticks of many schedulers at once would do together.
  const auto tick = WallClock::from_time_t(whole + (schedule_.second - local.tm_sec));
  if (config_.every_minute) config_.every_minute(tick);
  if (stopped_) return;
  if (config_.every_hour && minute == schedule_.minute) config_.every_hour(tick);
  if (stopped_) return;
  if (config_.every_day && hour == schedule_.hour && minute == schedule_.minute) {
    config_.every_day(tick);
  }
}

}  // namespace cv::ice
