#include "base/task_group.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace cv::base {

void TaskGroup::Spawn(CancelFunc cancel, std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> done;
  {
    std::lock_guard lock(mu_);
    auto running = std::partition(tasks_.begin(), tasks_.end(),
                                  [](const Task& task) { return !task.finished->load(); });
    std::move(running, tasks_.end(), std::back_inserter(done));
    tasks_.erase(running, tasks_.end());
    tasks_.push_back({std::thread([fn = std::move(fn), finished] {
                        fn();
                        finished->store(true);
                      }),
                      std::move(cancel), finished});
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
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) {
    if (task.cancel) task.cancel();
  }
  for (Task& task : tasks) {
    // The owner is being destroyed from one of its own tasks, which only has to return now.
    if (task.thread.get_id() == std::this_thread::get_id()) {
      task.thread.detach();
    } else {
      task.thread.join();
    }
  }
}

}  // namespace cv::base
