// Wakeup: how a coroutine on an executor waits for something another thread signals (a context
// ending, a clock's timer, a queue's put) without blocking a thread. The coroutine awaits Wait()
// on the wakeup's strand; Notify, from any thread, ends the wait, or the next one when none is
// running. Awaiting Wait() from another executor is a programming error.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"

namespace cv::utils {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // The strand the waiting coroutine runs on.
  static std::shared_ptr<Wakeup> New(boost::asio::any_io_executor strand) {
    return std::shared_ptr<Wakeup>(new Wakeup(std::move(strand)));
  }

  void Notify() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->notified_ = true;
      self->timer_.cancel();
    });
  }

  // Ends once notified since the last Wait ended; ends early when the awaiting operation is
  // cancelled (asio's per-operation cancellation), which leaves a notice for the next Wait.
  boost::asio::awaitable<void> Wait() {
    if (!notified_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    notified_ = false;
  }

 private:
  explicit Wakeup(boost::asio::any_io_executor strand) : timer_(std::move(strand)) {}

  boost::asio::steady_timer timer_;
  bool notified_ = false;  // only on the strand
};

// Waits until ctx ends.
inline boost::asio::awaitable<void> AwaitDone(base::Context ctx) {
  auto wakeup = Wakeup::New(co_await boost::asio::this_coro::executor);
  base::DoneRegistration done = ctx.OnDone([wakeup] { wakeup->Notify(); });
  while (!ctx.Done()) co_await wakeup->Wait();
}

// Waits d on clock; true when it passed, false as soon as ctx ends first.
inline boost::asio::awaitable<bool> AsyncSleepOn(base::TimeSource& clock, base::Context ctx,
                                                 base::Duration d) {
  if (ctx.Done()) co_return false;
  auto wakeup = Wakeup::New(co_await boost::asio::this_coro::executor);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::ClockTimer> timer = clock.AfterFunc(d, [wakeup, fired] {
    fired->store(true);
    wakeup->Notify();
  });
  base::DoneRegistration done = ctx.OnDone([wakeup] { wakeup->Notify(); });
  while (!fired->load() && !ctx.Done()) co_await wakeup->Wait();
  timer->Stop();
  co_return fired->load() && !ctx.Done();
}

}  // namespace cv::utils
