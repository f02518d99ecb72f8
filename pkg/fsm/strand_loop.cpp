#include "pkg/fsm/strand_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"

namespace cv::fsm {
namespace {

namespace asio = boost::asio;
using ExecutorStrandType = asio::strand<asio::io_context::executor_type>;

class ExecutorTimer : public StrandTimer {
 public:
  explicit ExecutorTimer(ExecutorStrandType strand) : timer_(strand) {}
  void Stop() override {
    // The timer is only touched on its strand; a stop posted there runs before any later task.
    asio::post(timer_.get_executor(), [self = self_.lock()] {
      if (self) self->timer_.cancel();
    });
    stopped_.store(true);
  }
  asio::steady_timer timer_;
  std::weak_ptr<ExecutorTimer> self_;
  std::atomic<bool> stopped_{false};
};

class ExecutorStrand : public Strand {
 public:
  ExecutorStrand() : strand_(asio::make_strand(base::Executor::Get().io())) {}

  void Post(std::function<void()> task) override { asio::post(strand_, std::move(task)); }

  std::shared_ptr<StrandTimer> After(std::chrono::nanoseconds d,
                                     std::function<void()> fn) override {
    auto timer = std::make_shared<ExecutorTimer>(strand_);
    timer->self_ = timer;
    timer->timer_.expires_after(d);
    timer->timer_.async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec && !timer->stopped_.load()) fn();
    });
    return timer;
  }

  LoopClock::time_point Now() const override { return LoopClock::now(); }

  bool OnExecutorThread() const override { return base::OnExecutorThread(); }

 private:
  ExecutorStrandType strand_;
};

}  // namespace

std::shared_ptr<Strand> NewExecutorStrand() { return std::make_shared<ExecutorStrand>(); }

StrandLoop::StrandLoop(FSM& machine, std::shared_ptr<Strand> strand,
                       std::weak_ptr<const void> owner)
    : machine_(machine), strand_(std::move(strand)), owner_(std::move(owner)) {}

void StrandLoop::Post(EventPtr event) {
  if (Done()) return;  // an ended machine handles nothing; its queue must not hold a sender
  if (strand_->OnExecutorThread()) {
    machine_.EventChannel().Post(std::move(event));
  } else {
    machine_.EventChannel().Send(std::move(event));
  }
  strand_->Post([self = shared_from_this()] { self->Drain(); });
}

bool StrandLoop::TryPost(EventPtr event) {
  if (Done()) return true;  // nothing is handled any more; not a loss to count
  if (!machine_.EventChannel().TrySend(std::move(event))) return false;
  strand_->Post([self = shared_from_this()] { self->Drain(); });
  return true;
}

void StrandLoop::PostPastBound(EventPtr event) {
  if (Done()) return;
  machine_.EventChannel().Post(std::move(event));
  strand_->Post([self = shared_from_this()] { self->Drain(); });
}

void StrandLoop::Pause() { paused_ = true; }

void StrandLoop::Resume() {
  strand_->Post([self = shared_from_this()] {
    self->paused_ = false;
    self->Drain();
  });
}

void StrandLoop::Drain() {
  const std::shared_ptr<const void> owner = owner_.lock();
  if (!owner) return;
  while (!paused_ && !machine_.HasTerminated()) {
    EventPtr event = machine_.EventChannel().TryRecv();
    if (!event) return;
    // The machine's own state-change notices carry nothing the owners here need.
    if (event->Type() == kStateChanged) continue;
    (void)machine_.HandleEvent(event);
  }
  if (!machine_.HasTerminated()) return;
  // Posts that raced the end are dropped here, so that none waits on a full queue.
  while (machine_.EventChannel().TryRecv()) {
  }
  std::vector<std::function<void()>> callbacks;
  {
    base::MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    callbacks.swap(on_done_);
  }
  done_cv_.NotifyAll();
  for (auto& fn : callbacks) fn();
}

void StrandLoop::OnDone(std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    if (!done_) {
      on_done_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool StrandLoop::Done() const {
  base::MutexLock lock(mu_);
  return done_;
}

void StrandLoop::Wait() {
  base::AssertMayBlock("waiting for a state machine's loop");
  base::MutexLock lock(mu_);
  done_cv_.Wait(lock, [this]() REQUIRES(mu_) { return done_; });
}

}  // namespace cv::fsm
