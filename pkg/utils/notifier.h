// Notifier<T>: best-effort fan-out of values to observer queues. Notify never blocks: a value
// that meets a full queue is retried on executor timers for at most kLateDeliveryLimit and then
// given up, so such a value may arrive after values of later Notify calls. Every method is safe
// from any thread. The notifier never closes an observer queue; putting into one that its
// observer closed is ignored.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "base/timer.h"

namespace cv::utils {

inline constexpr std::chrono::milliseconds kLateDeliveryLimit{500};

namespace notifier_detail {

// Retries one value into one full queue. Each attempt is a short timer callback, so waiting
// deliveries hold no executor thread; the pauses between attempts grow up to kMaxPause.
template <class T>
class LateDelivery : public std::enable_shared_from_this<LateDelivery<T>> {
 public:
  using Clock = std::chrono::steady_clock;

  static void Start(base::ChanPtr<T> queue, T value) {
    auto delivery = std::shared_ptr<LateDelivery>(
        new LateDelivery(std::move(queue), std::move(value), Clock::now() + kLateDeliveryLimit));
    delivery->ArmNext();
  }

 private:
  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(1);
  static constexpr Clock::duration kMaxPause = std::chrono::milliseconds(20);

  LateDelivery(base::ChanPtr<T> queue, T value, Clock::time_point deadline)
      : queue_(std::move(queue)), value_(std::move(value)), deadline_(deadline) {}

  void ArmNext() {
    const Clock::duration pause = std::min(pause_, deadline_ - Clock::now());
    pause_ = std::min(pause_ * 2, kMaxPause);
    base::Timer::AfterFunc(std::max(pause, Clock::duration::zero()),
                           [self = this->shared_from_this()] { self->Attempt(); });
  }

  // Runs on the executor, one attempt at a time for this delivery.
  void Attempt() {
    if (queue_->TrySend(value_) || queue_->Closed()) return;
    if (Clock::now() >= deadline_) return;  // given up silently
    ArmNext();
  }

  const base::ChanPtr<T> queue_;
  const T value_;
  const Clock::time_point deadline_;
  Clock::duration pause_ = kFirstPause;
};

}  // namespace notifier_detail

template <class T>
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registering a queue twice keeps one registration.
  void Register(base::ChanPtr<T> queue) {
    base::MutexLock lock(mu_);
    if (std::find(observers_.begin(), observers_.end(), queue) == observers_.end()) {
      observers_.push_back(std::move(queue));
    }
  }

  void Unregister(const base::ChanPtr<T>& queue) {
    base::MutexLock lock(mu_);
    std::erase(observers_, queue);
  }

  void Notify(const T& value) {
    std::vector<base::ChanPtr<T>> observers;
    {
      base::ReaderLock lock(mu_);
      observers = observers_;
    }
    for (base::ChanPtr<T>& queue : observers) {
      if (queue->TrySend(value) || queue->Closed()) continue;
      notifier_detail::LateDelivery<T>::Start(std::move(queue), value);
    }
  }

 private:
  base::SharedMutex mu_;
  std::vector<base::ChanPtr<T>> observers_ GUARDED_BY(mu_);
};

template <class T>
Notifier<T> NewNotifier() {
  return Notifier<T>();
}

}  // namespace cv::utils
