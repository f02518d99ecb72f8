#include "pkg/runtime/controller_cadence.h"

#include <chrono>

#include "pkg/runtime/state_machine.h"

namespace cv::runtime {
namespace {

constexpr auto kReportDebounce = std::chrono::seconds(1);

}  // namespace

ControllerCadence::Due ControllerCadence::Tick(bool up) {
  if (!up) {
    status_countdown_ = kStatusTicks;
    query_countdown_ = kQueryTicks;
    return {};
  }
  Due due;
  if (--status_countdown_ <= 0) {
    due.status = true;
    status_countdown_ = kStatusTicks;
  }
  if (--query_countdown_ <= 0) {
    due.query = true;
    query_countdown_ = kQueryTicks;
  }
  return due;
}

void ControllerCadence::ScheduleReport(std::weak_ptr<fsm::FSM> machine) {
  Stop();
  // Runs on a clock thread: posting into the machine's queue never waits there.
  report_debounce_ = clock_->AfterFunc(kReportDebounce, [machine = std::move(machine)] {
    if (auto m = machine.lock()) {
      m->EventChannel().Post(std::make_shared<fsm::EventSimple>(kEventReportPending));
    }
  });
}

void ControllerCadence::Stop() {
  if (report_debounce_) report_debounce_->Stop();
}

}  // namespace cv::runtime
