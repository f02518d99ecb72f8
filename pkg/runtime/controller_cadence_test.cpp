#include "pkg/runtime/controller_cadence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"

namespace cv::runtime {
namespace {

using std::chrono::milliseconds;

TEST(ControllerCadenceTest, TicksGiveStatusAndQueryWhileUp) {
  // One letter per tick: u = up, d = not up. The wanted text per tick: s = status due, q =
  // query due, - = nothing.
  struct Case {
    std::string name;
    std::string ticks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"status every second tick", "uuuu", {"-", "s", "-", "s"}},
      {"query on the tenth tick with a status",
       "uuuuuuuuuu",
       {"-", "s", "-", "s", "-", "s", "-", "s", "-", "sq"}},
      {"nothing while not up", "ddd", {"-", "-", "-"}},
      {"a tick out of up starts the counts again", "udu", {"-", "-", "-"}},
      {"query counts restart too",
       "uuuuuuuuudu",
       {"-", "s", "-", "s", "-", "s", "-", "s", "-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerCadence cadence(std::make_shared<base::ManualClock>());
    std::vector<std::string> got;
    for (char t : c.ticks) {
      const ControllerCadence::Due due = cadence.Tick(t == 'u');
      std::string text = std::string(due.status ? "s" : "") + (due.query ? "q" : "");
      got.push_back(text.empty() ? "-" : text);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ControllerCadenceTest, ReportFollowsTheLastScheduleBySecond) {
  struct Case {
    std::string name;
    std::vector<int> schedule_after_ms;  // a schedule after advancing this long
    int then_ms;                         // advanced after the last schedule
    std::size_t want_reports;
  };
  const std::vector<Case> cases = {
      {"one schedule, a second later", {0}, 1000, 1},
      {"one schedule, not yet", {0}, 999, 0},
      {"a run of schedules gives one report", {0, 500, 500}, 1000, 1},
      {"a new schedule pushes the report on", {0, 900}, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>();
    std::shared_ptr<fsm::FSM> machine = fsm::New();
    ControllerCadence cadence(clock);
    for (int ms : c.schedule_after_ms) {
      clock->Advance(milliseconds(ms));
      cadence.ScheduleReport(machine);
    }
    clock->Advance(milliseconds(c.then_ms));
    EXPECT_EQ(machine->EventChannel().Size(), c.want_reports);
  }
}

TEST(ControllerCadenceTest, StopDropsTheWaitingReport) {
  auto clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<fsm::FSM> machine = fsm::New();
  ControllerCadence cadence(clock);
  cadence.ScheduleReport(machine);
  cadence.Stop();
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(machine->EventChannel().Size(), 0u);
}

}  // namespace
}  // namespace cv::runtime
