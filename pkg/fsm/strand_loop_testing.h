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
    timers_.emplace(std::make_pair(now_ + d, next_++), Pending{timer, std::move(fn)});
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
      Pending due;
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
      if (!due.timer->stopped) Post(std::move(due.fn));
      RunPending();
    }
    RunPending();
  }

  // Timers neither fired nor stopped.
  int Armed() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, pending] : timers_) n += pending.timer->stopped ? 0 : 1;
    return n;
  }

 private:
  struct Timer : StrandTimer {
    bool stopped = false;  // touched on the test's thread only
    void Stop() override { stopped = true; }
  };
  struct Pending {
    std::shared_ptr<Timer> timer;
    std::function<void()> fn;
  };

  mutable std::mutex mu_;
  LoopClock::time_point now_{std::chrono::hours(1)};
  std::deque<std::function<void()>> tasks_;
  std::map<std::pair<LoopClock::time_point, int>, Pending> timers_;
  int next_ = 0;
};

}  // namespace cv::fsm::testing
