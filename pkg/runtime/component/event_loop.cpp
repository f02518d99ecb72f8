#include "pkg/runtime/component/event_loop.h"

#include <deque>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace cv::component {

struct EventLoop::State {
  base::Mutex mu;
  base::CondVar wake;      // the loop: an event or work arrived
  base::CondVar not_full;  // event posters: room in the queue, or the end
  std::deque<Event> events GUARDED_BY(mu);
  std::deque<std::function<void()>> work GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;

  void Post(std::function<void()> fn) {
    {
      base::MutexLock lock(mu);
      if (ended) return;
      work.push_back(std::move(fn));
    }
    wake.NotifyOne();
  }
};

EventLoop::EventLoop() : state_(std::make_shared<State>()) {}

EventLoop::~EventLoop() {
  Join();
  for (const auto& unwatch : unwatch_) unwatch();
}

void EventLoop::Start(std::string thread_name, Handler handle) {
  thread_ = std::jthread([this, thread_name = std::move(thread_name), handle = std::move(handle)] {
    base::SetThreadName(thread_name);
    Run(handle);
  });
}

void EventLoop::Add(Event event) {
  State& s = *state_;
  base::MutexLock lock(s.mu);
  s.not_full.Wait(lock,
                  [&]() REQUIRES(s.mu) { return s.ended || s.events.size() < kEventCapacity; });
  if (s.ended) {
    lock.Unlock();
    event.completion->Done();
    return;
  }
  s.events.push_back(std::move(event));
  lock.Unlock();
  s.wake.NotifyOne();
}

void EventLoop::Post(std::function<void()> fn) { state_->Post(std::move(fn)); }

std::shared_ptr<base::Timer> EventLoop::AfterFunc(base::Duration d, std::function<void()> fn) {
  return base::Timer::AfterFunc(d, [weak = std::weak_ptr<State>(state_), fn = std::move(fn)] {
    if (std::shared_ptr<State> s = weak.lock()) s->Post(fn);
  });
}

base::ReadyWatcherPtr EventLoop::DrainWatcher(std::function<void()> drain) {
  // Notified under the watched queue's lock: it only posts, never touching that queue.
  class Drain final : public base::ReadyWatcher {
   public:
    Drain(std::weak_ptr<State> state, std::function<void()> run)
        : state_(std::move(state)), run_(std::make_shared<Run>(std::move(run))) {}
    void Notify() override {
      if (run_->waiting.exchange(true)) return;
      std::shared_ptr<State> s = state_.lock();
      if (!s) return;
      // Cleared before draining: an item queued after the drain's last look posts a new one.
      s->Post([run = run_] {
        run->waiting.store(false);
        run->fn();
      });
    }

   private:
    struct Run {
      explicit Run(std::function<void()> f) : fn(std::move(f)) {}
      std::atomic<bool> waiting{false};
      std::function<void()> fn;
    };
    std::weak_ptr<State> state_;
    std::shared_ptr<Run> run_;
  };
  return std::make_shared<Drain>(state_, std::move(drain));
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Run(const Handler& handle) {
  loop_thread_.store(std::this_thread::get_id());
  checker_.Bind();
  State& s = *state_;
  for (;;) {
    std::function<void()> work;
    std::optional<Event> event;
    {
      base::MutexLock lock(s.mu);
      s.wake.Wait(lock, [&]() REQUIRES(s.mu) { return !s.events.empty() || !s.work.empty(); });
      if (!s.work.empty()) {
        work = std::move(s.work.front());
        s.work.pop_front();
      }
      if (!s.events.empty()) {
        event.emplace(std::move(s.events.front()));
        s.events.pop_front();
      }
    }
    if (event) s.not_full.NotifyOne();
    if (work) work();
    if (event && !handle(*event)) break;
  }
  std::deque<Event> left;
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lock(s.mu);
    s.ended = true;
    left.swap(s.events);
    dropped.swap(s.work);
  }
  s.not_full.NotifyAll();
  for (Event& event : left) event.completion->Done();
  checker_.Detach();  // what runs after the loop (the cleanup at shutdown) runs elsewhere
}

}  // namespace cv::component
