#include "base/manual_clock.h"

#include "base/mutex.h"

namespace cv::base {

class ManualClock::Handle final : public ClockTimer {
 public:
  Handle(ManualClock& clock, std::shared_ptr<bool> stopped)
      : clock_(clock), stopped_(std::move(stopped)) {}
  bool Stop() override {
    bool kept;
    {
      base::MutexLock lock(clock_.mu_);
      kept = !*stopped_;
      *stopped_ = true;
    }
    clock_.Changed();
    return kept;
  }

 private:
  ManualClock& clock_;
  std::shared_ptr<bool> stopped_;
};

// Its fields are guarded by the clock's mu_.
class ManualClock::ManualTicker final : public Ticker {
 public:
  ManualTicker(ManualClock& clock, Duration period, Time next)
      : clock_(clock), period_(period), next_(next), c_(MakeChan<Time>(1)) {}
  const ChanPtr<Time>& C() const override { return c_; }
  void Stop() override {
    base::MutexLock lock(clock_.mu_);
    stopped_ = true;
  }

 private:
  friend class ManualClock;
  ManualClock& clock_;
  const Duration period_;
  Time next_;
  bool stopped_ = false;
  const ChanPtr<Time> c_;
};

Time ManualClock::Now() const {
  base::MutexLock lock(mu_);
  return now_;
}

std::shared_ptr<ClockTimer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto stopped = std::make_shared<bool>(false);
  {
    base::MutexLock lock(mu_);
    pending_.emplace(Key{now_.Add(d), next_++}, Entry{std::move(fn), stopped});
  }
  Changed();
  return std::make_shared<Handle>(*this, std::move(stopped));
}

std::shared_ptr<Ticker> ManualClock::NewTicker(Duration period) {
  base::MutexLock lock(mu_);
  auto ticker = std::make_shared<ManualTicker>(*this, period, now_.Add(period));
  tickers_.push_back(ticker);
  return ticker;
}

bool ManualClock::TickOneLocked(Time until, const Time* next_timer) {
  std::shared_ptr<ManualTicker> earliest;
  std::erase_if(tickers_, [](const std::weak_ptr<ManualTicker>& t) { return t.expired(); });
  for (const std::weak_ptr<ManualTicker>& weak : tickers_) {
    std::shared_ptr<ManualTicker> ticker = weak.lock();
    if (!ticker || ticker->stopped_ || ticker->next_ > until) continue;
    if (!earliest || ticker->next_ < earliest->next_) earliest = std::move(ticker);
  }
  // A timer due at the same time as a tick fires first.
  if (!earliest || (next_timer && *next_timer <= earliest->next_)) return false;
  now_ = earliest->next_;
  earliest->c_->TrySend(now_);
  earliest->next_ = earliest->next_.Add(earliest->period_);
  return true;
}

int ManualClock::Advance(Duration d) {
  Time until;
  {
    base::MutexLock lock(mu_);
    until = now_.Add(d);
  }
  int fired = 0;
  for (;;) {
    Entry entry;
    {
      base::MutexLock lock(mu_);
      std::erase_if(pending_, [](const auto& item) { return *item.second.stopped; });
      auto it = pending_.begin();
      const bool timer_due = it != pending_.end() && it->first.first <= until;
      if (TickOneLocked(until, timer_due ? &it->first.first : nullptr)) continue;
      if (!timer_due) {
        now_ = until;
        break;
      }
      now_ = it->first.first;
      entry = std::move(it->second);
      pending_.erase(it);
      *entry.stopped = true;
    }
    Changed();
    entry.fire();
    ++fired;
  }
  Changed();
  return fired;
}

int ManualClock::PendingTimersLocked() const {
  int n = 0;
  for (const auto& [key, entry] : pending_) n += *entry.stopped ? 0 : 1;
  return n;
}

int ManualClock::PendingTimers() const {
  base::MutexLock lock(mu_);
  return PendingTimersLocked();
}

bool ManualClock::HasTimerAt(Time due) const {
  base::MutexLock lock(mu_);
  for (auto it = pending_.lower_bound(Key{due, 0}); it != pending_.end() && it->first.first == due;
       ++it) {
    if (!*it->second.stopped) return true;
  }
  return false;
}

void ManualClock::WaitForTimers(int n) const {
  base::MutexLock lock(mu_);
  changed_.Wait(lock, [&]() REQUIRES(mu_) { return PendingTimersLocked() >= n; });
}

void ManualClock::Changed() {
  { base::MutexLock lock(mu_); }
  changed_.NotifyAll();
}

}  // namespace cv::base
