// EventLoop: the one thread of a component. It waits on one condition for two sources and runs
// what arrives one at a time: the component's events (a queue of kEventCapacity that posters wait
// on when full) and the component's own work (functions posted from any thread, drains of watched
// queues, timer callbacks). It ends when the event handler says so; events posted after that
// complete at once, work is dropped. Hooks and timers hold only a weak reference to the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/loop_checker.h"
#include "base/ready_signal.h"
#include "base/time.h"
#include "base/timer.h"
#include "pkg/runtime/component/events.h"

namespace cv::component {

class EventLoop {
 public:
  static constexpr std::size_t kEventCapacity = 128;
  // Runs one event; false ends the loop.
  using Handler = std::function<bool(Event& event)>;

  EventLoop();
  // Joins the thread (it must have been told to end) and unhooks the watched queues.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread, named thread_name; once.
  void Start(std::string thread_name, Handler handle);
  // Queues the event, waiting while the queue is full; completes it at once after the end.
  void Add(Event event);
  // Runs fn on the loop.
  void Post(std::function<void()> fn);
  // Runs fn on the loop for every item that arrives on chan, draining it in one work item at a
  // time. From the owner's constructor or from the loop.
  template <class T>
  void Watch(base::ChanPtr<T> chan, std::function<void(T)> fn) {
    std::weak_ptr<base::Chan<T>> weak = chan;
    base::ReadyWatcherPtr watcher = DrainWatcher([weak, fn = std::move(fn)] {
      if (base::ChanPtr<T> c = weak.lock()) {
        while (std::optional<T> item = c->TryRecv()) fn(std::move(*item));
      }
    });
    chan->Watch(watcher);
    if (chan->Size() > 0) watcher->Notify();  // items queued before the watch
    unwatch_.push_back([weak, watcher] {
      if (base::ChanPtr<T> c = weak.lock()) c->Unwatch(watcher);
    });
  }
  // Posts fn after d; stopping the timer drops it.
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn);

  bool OnLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }
  // Bound to the loop's thread while it runs: DCHECK_ON_LOOP(checker()) in loop-only code.
  const base::LoopChecker& checker() const { return checker_; }
  // Waits for the thread to end; not from the loop itself.
  void Join();

 private:
  struct State;
  // A watcher that posts drain unless a drain is already waiting to run.
  base::ReadyWatcherPtr DrainWatcher(std::function<void()> drain);
  void Run(const Handler& handle);

  const std::shared_ptr<State> state_;
  std::atomic<std::thread::id> loop_thread_{};
  base::LoopChecker checker_;
  std::vector<std::function<void()>> unwatch_;
  std::jthread thread_;
};

}  // namespace cv::component
