// The launch of the runtime's loop thread and the wait for its end, from any thread: the loop
// runs at most once, and not at all once a stop was asked for before it started.
#pragma once

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cv::runtime {

class LoopLaunch {
 public:
  // Joins the loop's thread.
  ~LoopLaunch() = default;

  // Runs loop on a thread named "runtime"; false, running nothing, when a stop was asked for
  // first. A second launch throws std::logic_error.
  bool Launch(std::function<void()> loop);
  // Notes the stop; false when the loop has ended already, so that nothing would handle it.
  bool RequestStop();
  // The loop's last step.
  void MarkEnded();
  // Returns once the loop has ended, at once when it never ran.
  void WaitEnded();

 private:
  base::Mutex mu_;
  base::CondVar ended_cv_;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // the wait counter: true while the loop runs
  std::jthread thread_;
};

}  // namespace cv::runtime
