// A Strand for tests: tasks run on the test's thread when it calls RunPending, timers fire when
// it advances the manual clock. Safe to post to from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/fsm/strand_loop.h"

namespace cv::fsm::testing {

class ManualStrand : public Strand {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }

  std::shared_ptr<StrandTimer> After(std::chrono::nanoseconds d,
                                     std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    auto timer = std::make_shared<Timer>();
    timer->fn = std::move(fn);
    timers_.emplace(std::make_pair(now_ + d, next_++), timer);
    return timer;
  }

  LoopClock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool OnExecutorThread() const override { return false; }

  // Runs queued tasks, and the tasks they queue, until none is left; returns how many ran.
  int RunPending() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

  // Moves the clock by d, firing due timers in order, each followed by the tasks it caused.
  void Advance(std::chrono::nanoseconds d) {
    LoopClock::time_point until;
    {
      std::lock_guard lock(mu_);
      until = now_ + d;
    }
    RunPending();
    for (;;) {
      std::shared_ptr<Timer> due;
      {
        std::lock_guard lock(mu_);
        auto it = timers_.begin();
        if (it == timers_.end() || it->first.first > until) {
          now_ = until;
          break;
        }
        now_ = it->first.first;
        due = std::move(it->second);
        timers_.erase(it);
      }
      if (due->fn) Post(std::move(due->fn));
      RunPending();
    }
    RunPending();
  }

  // Timers neither fired nor stopped.
  int Armed() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, timer] : timers_) n += timer->fn ? 1 : 0;
    return n;
  }

 private:
  // Touched on the test's thread only. Stop drops the callback, and what it holds, at once.
  struct Timer : StrandTimer {
    std::function<void()> fn;
    void Stop() override { fn = nullptr; }
  };

  mutable std::mutex mu_;
  LoopClock::time_point now_{std::chrono::hours(1)};
  std::deque<std::function<void()>> tasks_;
  std::map<std::pair<LoopClock::time_point, int>, std::shared_ptr<Timer>> timers_;
  int next_ = 0;
};

}  // namespace cv::fsm::testing
