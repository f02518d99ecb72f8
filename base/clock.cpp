#include "base/clock.h"

#include <chrono>

#include "base/mutex.h"
#include "base/timer.h"

namespace cv::base {
namespace {

class SystemTimer final : public ClockTimer {
 public:
  explicit SystemTimer(std::shared_ptr<Timer> timer) : timer_(std::move(timer)) {}
  bool Stop() override { return timer_->Stop(); }

 private:
  std::shared_ptr<Timer> timer_;
};

// Re-arms one executor timer per period. The state is shared with the timer's callback, which
// may run while Stop is called.
class SystemTicker final : public Ticker {
 public:
  explicit SystemTicker(Duration period) : state_(std::make_shared<State>()) {
    state_->period = period;
    state_->c = MakeChan<Time>(1);
    base::MutexLock lock(state_->mu);
    Arm(state_);
  }
  ~SystemTicker() override { Stop(); }

  const ChanPtr<Time>& C() const override { return state_->c; }

  void Stop() override {
    std::shared_ptr<Timer> timer;
    {
      base::MutexLock lock(state_->mu);
      state_->stopped = true;
      timer = std::move(state_->timer);
    }
    if (timer) timer->Stop();
  }

 private:
  struct State {
    base::Mutex mu;  // guards stopped and timer
    bool stopped GUARDED_BY(mu) = false;
    std::shared_ptr<Timer> timer GUARDED_BY(mu);
    Duration period{};
    ChanPtr<Time> c;
  };

  static void Arm(const std::shared_ptr<State>& state) REQUIRES(state->mu) {
    std::weak_ptr<State> weak = state;
    state->timer = Timer::AfterFunc(state->period, [weak] {
      std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      base::MutexLock lock(state->mu);
      if (state->stopped) return;
      state->c->TrySend(Time::Now());
      Arm(state);
    });
  }

  std::shared_ptr<State> state_;
};

class System final : public TimeSource {
 public:
  Time Now() const override { return Time::Now(); }
  Time Instant() const override { return Time::FromTimePoint(std::chrono::system_clock::now()); }
  std::shared_ptr<ClockTimer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_shared<SystemTimer>(Timer::AfterFunc(d, std::move(fn)));
  }
  std::shared_ptr<Ticker> NewTicker(Duration period) override {
    return std::make_shared<SystemTicker>(period);
  }
};

}  // namespace

std::shared_ptr<TimeSource> SystemClock() {
  static const std::shared_ptr<TimeSource> clock = std::make_shared<System>();
  return clock;
}

bool SleepOn(TimeSource& clock, const Context& ctx, Duration d) {
  struct Wake {
    base::Mutex mu;
    base::CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  };
  auto wake = std::make_shared<Wake>();
  auto notify = [wake](bool fired) {
    {
      base::MutexLock lock(wake->mu);
      wake->fired = wake->fired || fired;
    }
    wake->cv.NotifyAll();
  };
  // Registered before the timer: a clock that fires at once still finds the waiter's state.
  DoneRegistration on_done = ctx.OnDone([notify] { notify(false); });
  std::shared_ptr<ClockTimer> timer = clock.AfterFunc(d, [notify] { notify(true); });
  bool fired;
  {
    base::MutexLock lock(wake->mu);
    wake->cv.Wait(lock, [&]() REQUIRES(wake->mu) { return wake->fired || ctx.Done(); });
    fired = wake->fired;
  }
  if (!fired) timer->Stop();
  return fired;
}

std::pair<Context, CancelFunc> WithTimeoutOn(TimeSource& clock, const Context& parent, Duration d) {
  ExpirableContext child = WithExpiry(parent);
  std::shared_ptr<ClockTimer> timer = clock.AfterFunc(d, child.expire);
  CancelFunc cancel = [timer, cancel = child.cancel] {
    timer->Stop();
    cancel();
  };
  return {std::move(child.context), std::move(cancel)};
}

}  // namespace cv::base
