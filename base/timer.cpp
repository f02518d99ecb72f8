#include "base/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>

#include "base/executor.h"
#include "base/mutex.h"

namespace cv::base {

struct Timer::State {
  State(boost::asio::io_context& io, std::function<void()> callback)
      : timer(io), fn(std::move(callback)) {}

  base::Mutex mu;  // serialises the steady_timer calls and guards generation and pending
  boost::asio::steady_timer timer;
  const std::function<void()> fn;
  // Each arming gets a new generation, so a wait that completes after a Stop or Reset (whose
  // cancellation may lose the race with expiry) knows it is stale.
  std::uint64_t generation GUARDED_BY(mu) = 0;
  bool pending GUARDED_BY(mu) = false;

  static void ArmLocked(const std::shared_ptr<State>& state, Duration d) REQUIRES(state->mu);
};

std::shared_ptr<Timer> Timer::AfterFunc(Duration d, std::function<void()> fn) {
  auto state = std::make_shared<State>(Executor::Get().io(), std::move(fn));
  {
    base::MutexLock lock(state->mu);
    State::ArmLocked(state, d);
  }
  return std::shared_ptr<Timer>(new Timer(std::move(state)));
}

void Timer::State::ArmLocked(const std::shared_ptr<State>& state, Duration d) {
  const std::uint64_t generation = ++state->generation;
  state->pending = true;
  state->timer.expires_after(d);  // completes an earlier wait as aborted
  // The handler owns the state, so an armed timer lives until it fires or is cancelled.
  state->timer.async_wait([state, generation](const boost::system::error_code&) {
    {
      base::MutexLock lock(state->mu);
      if (state->generation != generation || !state->pending) return;
      state->pending = false;
    }
    state->fn();
  });
}

bool Timer::Stop() {
  base::MutexLock lock(state_->mu);
  const bool was_pending = state_->pending;
  state_->pending = false;
  ++state_->generation;
  state_->timer.cancel();
  return was_pending;
}

bool Timer::Reset(Duration d) {
  base::MutexLock lock(state_->mu);
  const bool was_pending = state_->pending;
  State::ArmLocked(state_, d);
  return was_pending;
}

}  // namespace cv::base
