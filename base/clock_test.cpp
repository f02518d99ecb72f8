#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"

namespace cv::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClockTest, FiresDueTimersInTimeOrderAndOnlyThose) {
  ManualClock clock;
  const Time start = clock.Now();
  std::vector<std::string> fired;
  clock.AfterFunc(seconds(3), [&] { fired.push_back("3s"); });
  clock.AfterFunc(seconds(1), [&] { fired.push_back("1s"); });
  auto stopped = clock.AfterFunc(seconds(2), [&] { fired.push_back("2s"); });
  clock.AfterFunc(seconds(1), [&] { fired.push_back("1s second"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  EXPECT_EQ(clock.PendingTimers(), 3);
  EXPECT_TRUE(clock.HasTimerAt(start.Add(seconds(3))));
  EXPECT_FALSE(clock.HasTimerAt(start.Add(seconds(2))));  // stopped

  EXPECT_EQ(clock.Advance(milliseconds(2999)), 2);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "1s second"}));
  EXPECT_EQ(clock.Now(), start.Add(milliseconds(2999)));
  EXPECT_EQ(clock.Advance(milliseconds(1)), 1);
  EXPECT_EQ(fired.back(), "3s");
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST(ManualClockTest, CallbackSeesItsDueTimeAndTimersItArmsFireInTheSameAdvance) {
  ManualClock clock;
  const Time start = clock.Now();
  std::vector<Time> seen;
  std::shared_ptr<ClockTimer> fired_timer;
  fired_timer = clock.AfterFunc(seconds(1), [&] {
    seen.push_back(clock.Now());
    clock.AfterFunc(seconds(1), [&] { seen.push_back(clock.Now()); });
  });
  EXPECT_EQ(clock.Advance(seconds(5)), 2);
  EXPECT_EQ(seen, (std::vector<Time>{start.Add(seconds(1)), start.Add(seconds(2))}));
  EXPECT_FALSE(fired_timer->Stop());  // it ran already
}

TEST(ManualClockTest, TickerKeepsAtMostOneTickWaitingAndStops) {
  ManualClock clock;
  const Time start = clock.Now();
  std::shared_ptr<Ticker> ticker = clock.NewTicker(seconds(1));
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(ticker->C()->TryRecv());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ticker->C()->TryRecv(), start.Add(seconds(1)));
  clock.Advance(seconds(3));  // three ticks, one place
  EXPECT_EQ(ticker->C()->TryRecv(), start.Add(seconds(2)));
  EXPECT_FALSE(ticker->C()->TryRecv());
  ticker->Stop();
  clock.Advance(seconds(3));
  EXPECT_FALSE(ticker->C()->TryRecv());
}

TEST(ManualClockTest, WaitForTimersReturnsOnceAnotherThreadHasArmed) {
  ManualClock clock;
  std::jthread armer([&] { clock.AfterFunc(seconds(1), [] {}); });
  clock.WaitForTimers(1);
  EXPECT_EQ(clock.PendingTimers(), 1);
}

TEST(SleepOnTest, EndsWhenTheClockPassesOrTheContextEnds) {
  ManualClock clock;
  bool slept = false;
  std::jthread sleeper([&] { slept = SleepOn(clock, Background(), milliseconds(100)); });
  clock.WaitForTimers(1);
  clock.Advance(milliseconds(100));
  sleeper.join();
  EXPECT_TRUE(slept);

  auto [ctx, cancel] = WithCancel(Background());
  bool woke = true;
  std::jthread cancelled([&, ctx = ctx] { woke = SleepOn(clock, ctx, seconds(1)); });
  clock.WaitForTimers(1);
  cancel();
  cancelled.join();
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.PendingTimers(), 0);  // the sleep's timer was stopped
}

TEST(WithTimeoutOnTest, EndsWithDeadlineExceededOnTheClockOnly) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeoutOn(clock, Background(), seconds(5));
  clock.Advance(milliseconds(4999));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded);  // the first end stays

  auto [other, cancel_other] = WithTimeoutOn(clock, Background(), seconds(5));
  cancel_other();
  EXPECT_EQ(other.Err(), Canceled);
  EXPECT_EQ(clock.PendingTimers(), 0);

  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithTimeoutOn(clock, parent, seconds(5));
  cancel_parent();
  EXPECT_EQ(child.Err(), Canceled);
  cancel_child();
}

TEST(SystemClockTest, TimersAndTickersRunOnTheExecutor) {
  std::shared_ptr<TimeSource> clock = SystemClock();
  EXPECT_FALSE(clock->Now().IsZero());
  auto fired = MakeChan<int>(1);
  clock->AfterFunc(milliseconds(1), [fired] { fired->TrySend(1); });
  EXPECT_EQ(fired->Recv(), 1);
  std::shared_ptr<Ticker> ticker = clock->NewTicker(milliseconds(1));
  EXPECT_TRUE(ticker->C()->Recv());
  ticker->Stop();
}

TEST(SystemClockTest, InstantIsTheInstantNowShows) {
  std::shared_ptr<TimeSource> clock = SystemClock();
  const Time before = clock->Now();
  const Time instant = clock->Instant();
  const Time after = clock->Now();
  EXPECT_LE(before, instant);
  EXPECT_LE(instant, after);
  EXPECT_LT(after.Sub(before), seconds(1));
}

}  // namespace
}  // namespace cv::base
