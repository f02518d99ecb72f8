#include "pkg/utils/slots.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/mutex.h"

namespace cv::utils {

boost::asio::awaitable<bool> Slots::Acquire(base::Context ctx) {
  auto waiter = std::make_shared<Waiter>();
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  {
    base::MutexLock lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return true;
    }
    if (ctx.Done()) co_return false;
    waiter->wakeup = Wakeup::New(std::move(executor));
    waiters_.push_back(waiter);
  }
  base::DoneRegistration done = ctx.OnDone([wakeup = waiter->wakeup] { wakeup->Notify(); });
  for (;;) {
    {
      base::MutexLock lock(mu_);
      if (waiter->granted) co_return true;
      if (ctx.Done()) {
        waiters_.remove(waiter);
        co_return false;
      }
    }
    co_await waiter->wakeup->Wait();
  }
}

void Slots::Release() {
  std::shared_ptr<Waiter> next;
  {
    base::MutexLock lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wakeup->Notify();
}

std::size_t Slots::Free() const {
  base::MutexLock lock(mu_);
  return free_;
}

}  // namespace cv::utils
