#include "pkg/ice/schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/ice/tz_testing.h"

namespace cv::ice {
namespace {

using std::chrono::seconds;
using testing::ScopedTZ;

// 2026-03-02 00:00:00 UTC.
const WallClock::time_point kDay = WallClock::from_time_t(1772409600);

WallClock::time_point At(int h, int m, int s, std::chrono::milliseconds ms = {}) {
  return kDay + std::chrono::hours(h) + std::chrono::minutes(m) + seconds(s) + ms;
}

std::string UTCText(WallClock::time_point t) {
  const std::time_t whole = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(ScheduleTest, DerivedFromBothSerials) {
  struct Case {
    std::string_view a, b;
    std::uint32_t h;
    std::string_view text;
  };
  const Case cases[] = {
      {"abc", "abd", 7, "07:12:12"},
      {"ab", "a", 98, "02:53:53"},
      {"0123456789", "", 1584875013, "21:18:18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    EXPECT_EQ(ComputeTimerOffset(c.a, c.b, UINT32_MAX), c.h % UINT32_MAX);
    EXPECT_EQ(ComputeTimerOffset(c.a, c.b, 24), c.h % 24);
    EXPECT_EQ(ScheduleFor(c.a, c.b).String(), c.text);
    EXPECT_EQ(ScheduleFor(c.b, c.a).String(), c.text);
  }
}

TEST(ScheduleTest, NextMinute) {
  const Schedule s{.hour = 0, .minute = 12, .second = 12};
  struct Case {
    WallClock::time_point now, next;
  };
  const Case cases[] = {
      {At(10, 0, 12), At(10, 1, 12)},
      {At(10, 0, 11, std::chrono::milliseconds(999)), At(10, 0, 12)},
      {At(10, 0, 30), At(10, 1, 12)},
      {At(23, 59, 13), At(24, 0, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(UTCText(c.now));
    EXPECT_EQ(s.NextMinute(c.now), c.next);
  }
}

struct TickLog {
  int minutes = 0;
  std::string first_minute;
  std::vector<std::string> hours, days;
};

TickLog RunScheduler(WallClock::time_point start, std::chrono::nanoseconds run,
                     bool stop_first = false) {
  auto strand = std::make_shared<fsm::testing::ManualStrand>();
  const auto base = strand->Now();
  TickLog log;
  auto scheduler = Scheduler::Start(
      {.local_serial = "abc",
       .peer_serial = "abd",
       .every_minute =
           [&](WallClock::time_point t) {
             if (log.minutes++ == 0) log.first_minute = UTCText(t);
           },
       .every_hour = [&](WallClock::time_point t) { log.hours.push_back(UTCText(t)); },
       .every_day = [&](WallClock::time_point t) { log.days.push_back(UTCText(t)); },
       .strand = strand,
       .now = [strand, base, start] { return start + (strand->Now() - base); }});
  if (stop_first) {
    scheduler->Stop();
    scheduler->Stop();
  }
  strand->Advance(run);
  scheduler->Stop();
  EXPECT_EQ(strand->Armed(), 0);
  return log;
}

TEST(SchedulerTest, TicksAtTheScheduleInLocalTime) {
  struct Case {
    const char* tz;
    int minutes;
    std::string_view first;
    std::vector<std::string> hours, days;
  };
  const Case cases[] = {
      // 07:12:12 from abc/abd: hourly at :12:12, daily at 07:12:12.
      {"UTC", 120, "06:01:12", {"06:12:12", "07:12:12"}, {"07:12:12"}},
      // Local minute 12 of a +05:30 zone is minute 42 in UTC; local 07:12 is 01:42 UTC.
      {"<+0530>-5:30", 120, "06:01:12", {"06:42:12", "07:42:12"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    const TickLog log = RunScheduler(At(6, 0, 30), std::chrono::hours(2));
    EXPECT_EQ(log.minutes, c.minutes);
    EXPECT_EQ(log.first_minute, c.first);
    EXPECT_EQ(log.hours, c.hours);
    EXPECT_EQ(log.days, c.days);
  }
}

TEST(SchedulerTest, StopBeforeTheFirstTickRunsNoCallback) {
  ScopedTZ tz("UTC");
  const TickLog log = RunScheduler(At(7, 12, 0), std::chrono::hours(1), true);
  EXPECT_EQ(log.minutes, 0);
  EXPECT_TRUE(log.hours.empty());
  EXPECT_TRUE(log.days.empty());
}

}  // namespace
}  // namespace cv::ice
