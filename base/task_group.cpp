#include "base/task_group.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"

namespace cv::base {

struct TaskGroup::Ending {
  base::Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  // The task's own thread, handed over when the group ended from inside the task.
  std::thread orphan GUARDED_BY(mu);

  bool Finished() {
    base::MutexLock lock(mu);
    return finished;
  }

  // Called by the task's thread as its last step: an orphaned thread is joined on the executor,
  // where the join waits only for the thread's exit.
  void Finish() {
    std::thread own;
    {
      base::MutexLock lock(mu);
      finished = true;
      own = std::move(orphan);
    }
    if (!own.joinable()) return;
    auto thread = std::make_shared<std::thread>(std::move(own));
    Executor::Get().Post([thread] { thread->join(); });
  }

  // Called on the task's own thread, before Finish.
  void Orphan(std::thread thread) {
    base::MutexLock lock(mu);
    orphan = std::move(thread);
  }
};

void TaskGroup::Spawn(CancelFunc cancel, std::function<void()> fn) {
  auto ending = std::make_shared<Ending>();
  std::vector<Task> done;
  {
    base::MutexLock lock(mu_);
    auto running = std::partition(tasks_.begin(), tasks_.end(),
                                  [](const Task& task) { return !task.ending->Finished(); });
    std::move(running, tasks_.end(), std::back_inserter(done));
    tasks_.erase(running, tasks_.end());
    tasks_.push_back({std::thread([fn = std::move(fn), ending]() mutable {
                        {
                          std::function<void()> body = std::move(fn);
                          body();
                        }  // what the task holds goes before its thread is handed on
                        ending->Finish();
                      }),
                      std::move(cancel), ending});
  }
  // Finished tasks are only returning from their thread function; cancelling them releases
  // what their context holds.
  for (Task& task : done) {
    if (task.cancel) task.cancel();
    task.thread.join();
  }
}

void TaskGroup::Start(const Context& ctx, std::function<void(const Context&)> body) {
  auto [task_ctx, cancel] = WithCancel(ctx);
  Spawn(cancel, [task_ctx = task_ctx, body = std::move(body)] { body(task_ctx); });
}

void TaskGroup::CancelAndJoin() {
  std::vector<Task> tasks;
  {
    base::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) {
    if (task.cancel) task.cancel();
  }
  for (Task& task : tasks) {
    // The owner is being destroyed from one of its own tasks, which only has to return now.
    if (task.thread.get_id() == std::this_thread::get_id()) {
      task.ending->Orphan(std::move(task.thread));
    } else {
      task.thread.join();
    }
  }
}

}  // namespace cv::base
