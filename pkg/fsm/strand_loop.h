// StrandLoop: runs a state machine as a task on a strand of the process-wide executor instead of
// a thread of its own. Posting never waits on an executor thread (the queue may grow past its
// bound there); other threads wait while it is full. An action that must wait for another task
// (a cancelled transaction) pauses the loop and resumes it from that task's completion: the
// strand never blocks and no other event is handled meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "pkg/fsm/fsm.h"

namespace cv::fsm {

using LoopClock = std::chrono::steady_clock;

// A one-shot timer of a Strand; Stop keeps a pending callback from running.
class StrandTimer {
 public:
  virtual ~StrandTimer() = default;
  virtual void Stop() = 0;
};

// Runs tasks one at a time, in order, and keeps time for them.
class Strand {
 public:
  virtual ~Strand() = default;
  virtual void Post(std::function<void()> task) = 0;
  // Runs fn on the strand after d unless stopped first.
  virtual std::shared_ptr<StrandTimer> After(std::chrono::nanoseconds d,
                                             std::function<void()> fn) = 0;
  virtual LoopClock::time_point Now() const = 0;
  // Whether the calling thread runs executor tasks, so it must never wait for a strand.
  virtual bool OnExecutorThread() const = 0;
};

// A strand of base::Executor with its steady timers.
std::shared_ptr<Strand> NewExecutorStrand();

class StrandLoop : public std::enable_shared_from_this<StrandLoop> {
 public:
  // The machine must be built; the loop handles its events until its terminal state. The
  // machine belongs to owner: once owner is gone, queued events are dropped unhandled.
  StrandLoop(FSM& machine, std::shared_ptr<Strand> strand, std::weak_ptr<const void> owner);

  // Queues the event and schedules its handling.
  void Post(EventPtr event);
  // As Post, but never waits: false, and the event dropped, when the queue is full. For outside
  // input that must not hold up its reader.
  bool TryPost(EventPtr event);
  // As Post, but never waits, from any thread: the queue may grow past its bound. For the
  // owner's own events, which input dropped by TryPost must not starve.
  void PostPastBound(EventPtr event);
  // From an action: handle no further event until Resume.
  void Pause();
  // From any thread: go on handling events.
  void Resume();

  // Runs fn once the machine has terminated (at once, on the calling thread, when it has).
  void OnDone(std::function<void()> fn);
  bool Done() const;
  // Blocks until the machine has terminated; never from an executor thread.
  void Wait();

  Strand& strand() { return *strand_; }

 private:
  void Drain();

  FSM& machine_;
  std::shared_ptr<Strand> strand_;
  std::weak_ptr<const void> owner_;
  mutable base::Mutex mu_;
  base::CondVar done_cv_;
  bool paused_ = false;  // read and written on the strand
  bool done_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> on_done_ GUARDED_BY(mu_);
};

}  // namespace cv::fsm
