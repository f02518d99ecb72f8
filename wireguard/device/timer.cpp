#include "wireguard/device/timer.h"

#include "base/mutex.h"
#include "base/timer.h"
#include "wireguard/device/clock.h"

namespace cv::wireguard::device {

Timer::Timer(Peer& peer, Handler handler)
    : peer_(peer), handler_(handler), core_(std::make_shared<Core>()) {
  core_->owner = this;
  // The callback holds the core, not the timer: an expiry that was already under way when the
  // timer went away finds no owner and does nothing.
  fire_ = [core = core_] {
    base::MutexLock lock(core->mutex);
    if (core->owner != nullptr) core->owner->Expired();
  };
  timer_ = base::Timer::AfterFunc(std::chrono::hours(1), fire_);
  timer_->Stop();
}

Timer::~Timer() {
  {
    base::MutexLock lock(modifying_lock_);
    DisarmLocked();
  }
  base::MutexLock lock(core_->mutex);  // waits for a handler that runs
  core_->owner = nullptr;
}

void Timer::Mod(Duration d) {
  base::MutexLock lock(modifying_lock_);
  is_pending_ = true;
  if (TimeSource* source = InstalledTimeSource()) {
    source->Arm(this, d, fire_);
    return;
  }
  deadline_ = std::chrono::steady_clock::now() + d;
  if (armed_ && armed_for_ <= deadline_) return;  // Expired re-arms for the rest
  timer_->Reset(d);
  armed_ = true;
  armed_for_ = deadline_;
}

void Timer::Del() {
  base::MutexLock lock(modifying_lock_);
  is_pending_ = false;  // an armed expiry finds nothing pending
  if (TimeSource* source = InstalledTimeSource()) source->Disarm(this);
}

void Timer::DelSync() {
  {
    base::MutexLock lock(modifying_lock_);
    DisarmLocked();
  }
  base::MutexLock running(running_lock_);
  base::MutexLock lock(modifying_lock_);
  DisarmLocked();
}

void Timer::DisarmLocked() {
  is_pending_ = false;
  if (TimeSource* source = InstalledTimeSource()) source->Disarm(this);
  timer_->Stop();
  armed_ = false;
}

bool Timer::IsPending() const {
  base::ReaderLock lock(modifying_lock_);
  return is_pending_;
}

void Timer::Expired() {
  base::MutexLock running(running_lock_);
  {
    base::MutexLock lock(modifying_lock_);
    if (!InstalledTimeSource()) {
      armed_ = false;  // only the current arming expires
      const auto now = std::chrono::steady_clock::now();
      if (is_pending_ && now < deadline_) {
        timer_->Reset(deadline_ - now);
        armed_ = true;
        armed_for_ = deadline_;
        return;
      }
    }
    if (!is_pending_) return;
    is_pending_ = false;
  }
  handler_(peer_);
}

}  // namespace cv::wireguard::device
