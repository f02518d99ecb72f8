// The lifecycle work the runtime's state machine schedules for the state it goes to, run once
// the machine has announced that state: a prepare step, then the work. One at a time; used on
// the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace cv::runtime {

class PendingLifecycleAction {
 public:
  // Throws std::logic_error while another action is pending.
  void Schedule(std::string state, std::function<void()> prepare, std::function<void()> run);
  // Runs the action scheduled for new_state; nothing when none is.
  void RunFor(const std::string& new_state);

 private:
  struct Action {
    std::string state;
    std::function<void()> prepare;
    std::function<void()> run;
  };
  std::optional<Action> pending_;
};

}  // namespace cv::runtime
