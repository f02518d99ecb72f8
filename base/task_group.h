// TaskGroup: the long-lived tasks of one object (watchers, watches), a thread each. A task ends
// when its cancel function ends it; the group reaps finished tasks as new ones start and, when
// destroyed, cancels and joins every task still running, so no task outlives its owner. Declare
// it as the owner's last member so that it goes first, while what the tasks use is still there.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace cv::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { CancelAndJoin(); }

  // Runs fn on a new thread; cancel must make fn return soon.
  void Spawn(CancelFunc cancel, std::function<void()> fn);
  // Runs body on a new thread with a context that ends with ctx or with the group.
  void Start(const Context& ctx, std::function<void(const Context&)> body);
  // Cancels every task and waits for all of them; later Spawns start new ones. Called from one
  // of the group's own tasks, it does not wait for that one: its thread is joined on the
  // executor once the task has returned.
  void CancelAndJoin();

 private:
  // What a task's thread and the group share about its end.
  struct Ending;
  struct Task {
    std::thread thread;
    CancelFunc cancel;
    std::shared_ptr<Ending> ending;
  };

  base::Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace cv::base
