// A peer's protocol timer: one-shot, re-armable, deletable and waitable. It runs its handler on
// the process executor (base::Timer), or on the installed TimeSource (clock.h), at most one call
// at a time. Del keeps an expiry that has not yet passed its pending test from running the
// handler; DelSync also waits for a handler that runs, so it must not be called from a timer
// handler. Lock order: the running lock, then the modifying lock. Re-arming on the executor
// allocates nothing, and the data path's Mod and Del (per packet) keep an executor expiry that
// comes no later than wanted instead of cancelling it: a cancel hands the aborted wait to an
// executor thread, a wake-up per packet; an early expiry re-arms for the rest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cv::base {
class Timer;
}

namespace cv::wireguard::device {

struct Peer;

class Timer {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Handler = void (*)(Peer& peer);

  // An idle timer that calls handler(peer) when it expires; peer must outlive the timer's last
  // DelSync (Peer::Stop calls it for every timer).
  Timer(Peer& peer, Handler handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Mod(Duration d);
  void Del();
  void DelSync();
  bool IsPending() const;

 private:
  // What the executor's callback reaches the timer through; owner is cleared (under mutex,
  // which the callback holds while it runs) when the timer is destroyed.
  struct Core {
    base::Mutex mutex;
    Timer* owner GUARDED_BY(mutex) = nullptr;
  };

  void Expired();
  // Cancels the executor's expiry; under modifying_lock_.
  void DisarmLocked() REQUIRES(modifying_lock_);

  Peer& peer_;
  const Handler handler_;
  std::shared_ptr<Core> core_;
  std::function<void()> fire_;  // runs Expired through the core
  std::shared_ptr<base::Timer> timer_;
  mutable base::SharedMutex modifying_lock_;
  base::Mutex running_lock_;
  bool is_pending_ GUARDED_BY(modifying_lock_) = false;
  // Under modifying_lock_, on the executor only: when the handler is due, and whether an
  // executor expiry no later than that is armed.
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(modifying_lock_);
  bool armed_ GUARDED_BY(modifying_lock_) = false;
  std::chrono::steady_clock::time_point armed_for_ GUARDED_BY(modifying_lock_);
};

}  // namespace cv::wireguard::device
