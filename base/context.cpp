#include "base/context.h"

#include <any>
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"
#include "base/timer.h"

namespace cv::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// now + d without overflowing for "practically forever" durations.
Clock::time_point SaturatingAdd(Clock::time_point now, Clock::duration d) {
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace

// The shared state of one context. A child holds its parent strongly (it may depend on the
// parent's deadline timer); the parent reaches its children only through OnDone callbacks that
// hold them weakly, so dropping a child never leaks it into a long-lived parent.
class ContextState {
 public:
  ContextState(std::shared_ptr<ContextState> parent, std::optional<Clock::time_point> deadline,
               const void* value_key = nullptr, std::any value = {})
      : parent_(std::move(parent)),
        deadline_(deadline),
        value_key_(value_key),
        value_(std::move(value)) {}

  ~ContextState() {
    if (timer_) timer_->Stop();
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // err_ is written once, before done_ is published.
  Error Err() const { return Done() ? err_ : Error(); }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  const std::shared_ptr<ContextState>& parent() const { return parent_; }
  const void* value_key() const { return value_key_; }
  const std::any& value() const { return value_; }

  bool WaitUntil(Clock::time_point until) {
    base::MutexLock lock(mu_);
    return cv_.WaitUntil(lock, until, [&]() REQUIRES(mu_) { return Done(); });
  }

  void Wait() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return Done(); });
  }

  // Ends the context with err unless it already ended, then runs the callbacks on this thread.
  // Callers hold a strong reference, so the state outlives the callbacks.
  void End(const Error& err) {
    DoneRegistration parent_link;
    std::shared_ptr<Timer> timer;
    {
      base::MutexLock lock(mu_);
      if (Done()) return;
      err_ = err;
      done_.store(true, std::memory_order_release);
      parent_link = std::move(parent_link_);
      timer = std::move(timer_);
    }
    cv_.NotifyAll();
    if (timer) timer->Stop();
    // When the parent's callback is what ends us, this runs inside that callback on this
    // thread; Unregister recognises that and does not wait for itself.
    parent_link.Reset();
    RunCallbacks();
  }

  // Keeps the link to the parent and the deadline timer for release when the context ends;
  // releases them at once when it already has (the parent or the timer may have been quicker).
  void Attach(DoneRegistration parent_link, std::shared_ptr<Timer> timer) {
    {
      base::MutexLock lock(mu_);
      if (!Done()) {
        parent_link_ = std::move(parent_link);
        timer_ = std::move(timer);
        return;
      }
    }
    if (timer) timer->Stop();
  }

  // Stores callback and returns its id; runs it at once and returns 0 when already ended.
  std::uint64_t Register(std::function<void()> callback) {
    {
      base::MutexLock lock(mu_);
      if (!Done()) {
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }

  // Removes callback id; when it is running on another thread, waits until it has finished.
  // A callback that unregisters itself (directly or through what it destroys) does not wait.
  void Unregister(std::uint64_t id) {
    base::MutexLock lock(mu_);
    auto node = callbacks_.extract(id);
    if (node) {
      lock.Unlock();  // the callback's captures may reach back into this state when destroyed
      return;
    }
    if (running_thread_ == std::this_thread::get_id()) return;
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return running_id_ != id; });
  }

 private:
  // A throwing callback ends the process: the registrations waiting on it could never finish.
  void RunCallbacks() noexcept {
    base::MutexLock lock(mu_);
    running_thread_ = std::this_thread::get_id();
    while (!callbacks_.empty()) {
      auto node = callbacks_.extract(callbacks_.begin());
      running_id_ = node.key();
      lock.Unlock();
      node.mapped()();
      node = {};  // its captures are gone before a waiting Unregister returns
      lock.Lock();
      running_id_ = 0;
      cv_.NotifyAll();
    }
  }

  const std::shared_ptr<ContextState> parent_;
  const std::optional<Clock::time_point> deadline_;  // effective: never later than the parent's
  const void* const value_key_;  // null: the context carries no value of its own
  const std::any value_;

  mutable base::Mutex mu_;
  base::CondVar cv_;  // signals the end of the context and of a running callback
  std::atomic<bool> done_{false};
  Error err_;  // written under mu_ before done_ is published, read after
  std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  // The callback RunCallbacks is running (0: none) and the one thread that ever runs them.
  std::uint64_t running_id_ GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ GUARDED_BY(mu_);
  DoneRegistration parent_link_ GUARDED_BY(mu_);
  std::shared_ptr<Timer> timer_ GUARDED_BY(mu_);
};

namespace {

// own_deadline: the child's deadline is earlier than the parent's and needs its own timer.
std::pair<Context, CancelFunc> NewChild(const Context& parent,
                                        std::optional<Clock::time_point> deadline,
                                        bool own_deadline, const void* value_key = nullptr,
                                        std::any value = {}) {
  auto state =
      std::make_shared<ContextState>(parent.state(), deadline, value_key, std::move(value));
  std::weak_ptr<ContextState> weak = state;

  DoneRegistration parent_link = parent.OnDone([weak] {
    if (auto child = weak.lock()) child->End(child->parent()->Err());
  });
  std::shared_ptr<Timer> timer;
  if (own_deadline) {
    const Clock::duration left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      state->End(DeadlineExceeded);
    } else {
      timer = Timer::AfterFunc(left, [weak] {
        if (auto child = weak.lock()) child->End(DeadlineExceeded);
      });
    }
  }
  state->Attach(std::move(parent_link), std::move(timer));

  CancelFunc cancel = [state] { state->End(Canceled); };
  return {Context(std::move(state)), std::move(cancel)};
}

}  // namespace

DoneRegistration::DoneRegistration(std::weak_ptr<ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  // A state that is gone runs no callbacks any more.
  if (auto state = state_.lock()) state->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

Context Context::Background() { return Context(); }

bool Context::Done() const { return state_ && state_->Done(); }

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

bool Context::Wait(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return state_->WaitUntil(SaturatingAdd(Clock::now(), timeout));
}

void Context::Wait() const {
  if (state_) return state_->Wait();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

const std::any* Context::Value(const void* key) const {
  for (const ContextState* state = state_.get(); state != nullptr; state = state->parent().get()) {
    if (state->value_key() == key) return &state->value();
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void()> callback) const {
  if (!state_) return {};  // Background never ends
  const std::uint64_t id = state_->Register(std::move(callback));
  if (id == 0) return {};
  return DoneRegistration(state_, id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, parent.Deadline(), false);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  std::optional<Clock::time_point> parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    return NewChild(parent, parent_deadline, false);
  }
  return NewChild(parent, deadline, true);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  if (key == nullptr) throw std::invalid_argument("context value key must not be null");
  return NewChild(parent, parent.Deadline(), false, key, std::move(value)).first;
}

ExpirableContext WithExpiry(const Context& parent) {
  auto [context, cancel] = NewChild(parent, parent.Deadline(), false);
  std::weak_ptr<ContextState> weak = context.state();
  CancelFunc expire = [weak] {
    if (auto state = weak.lock()) state->End(DeadlineExceeded);
  };
  return {std::move(context), std::move(cancel), std::move(expire)};
}

}  // namespace cv::base
