#include "pkg/platform/platnet/stateful_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <map>
#include <optional>

#include "base/mutex.h"
#include "base/ready_signal.h"
#include "base/task_group.h"
#include "base/thread_name.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/platform/platnet/logger.h"

namespace cv::platnet {
namespace {

constexpr int kDefaultSubscriberCapacity = 32;

// fn wrapped so that it runs once, however often and from whichever threads it is called.
StopFunc OnceFunc(std::function<void()> fn) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  return [ran, fn = std::move(fn)] {
    if (!ran->exchange(true)) fn();
  };
}

// The binding of a route: what a connection bound to it depends on.
bool SameBinding(const RouteDecision& a, const RouteDecision& b) {
  return a.interface_name == b.interface_name && a.source_address == b.source_address &&
         a.gateway == b.gateway;
}

// Go's %v of a list of errors: "[first <nil> third]".
std::string ErrorListText(const std::vector<base::Error>& errors) {
  std::vector<std::string> texts;
  for (const base::Error& error : errors) texts.push_back(fmt::format("{}", error));
  return fmt::format("[{}]", fmt::join(texts, " "));
}

class StatefulManager final : public Manager, public std::enable_shared_from_this<StatefulManager> {
 public:
  StatefulManager(std::shared_ptr<Provider> provider, const Config& config,
                  LookupHostFunc lookup_host)
      : provider_(std::move(provider)),
        excluded_routes_(config.excluded_routes),
        refresh_rate_(config.refresh_interval),
        publish_debounce_(config.notification_debounce),
        lookup_host_(std::move(lookup_host)) {
    // The thread holds the queue, so it outlives a manager destroyed from a watch's callback.
    watch_thread_.Spawn([io = watch_io_] { io->stop(); },
                        [io = watch_io_] {
                          base::SetThreadName("net-watch");
                          const auto work = boost::asio::make_work_guard(*io);
                          io->run();
                        });
  }

  ~StatefulManager() override;

  std::shared_ptr<platnet::Dialer> Dialer() override {
    return std::make_shared<platnet::Dialer>(shared_from_this(), excluded_routes_);
  }
  base::Result<RouteDecision> RouteTo(const base::Context& ctx, const RouteTarget& target) override;
  RouteResults RouteToMultiple(const base::Context& ctx,
                               const std::vector<base::Addr>& addresses) override {
    if (addresses.empty()) return {};
    return provider_->RouteToMultiple(ctx, addresses);
  }
  platnet::Snapshot Snapshot() override {
    base::ReaderLock lock(mu_);
    return snapshot_.Clone();
  }
  base::Error Start(const base::Context& ctx) override;
  void Stop() override;
  std::pair<base::ChanPtr<platnet::Snapshot>, StopFunc> Subscribe(const base::Context& ctx,
                                                                  int capacity) override;
  base::Result<StopFunc> WatchRoute(const base::Context& ctx, const RouteTarget& target,
                                    RouteChangeCallback callback) override;
  base::Result<std::vector<StopFunc>> WatchRouteMultiple(
      const base::Context& ctx, const std::vector<base::Addr>& targets,
      std::vector<RouteChangeCallback> callbacks) override;

 private:
  // A subscription's queue, or a route watch's wake-up and what ends the watch's context.
  struct Subscriber {
    base::ChanPtr<platnet::Snapshot> queue;
    std::function<void()> wake;
    base::CancelFunc cancel;
    base::DoneRegistration on_done;
  };
  struct Refreshed {
    platnet::Snapshot snapshot;
    bool changed = false;
    base::Error error;
  };
  // A WatchRoute. Only its checks touch it, on the watch thread.
  struct RouteWatch {
    RouteTarget target;
    std::string label;
    RouteDecision current;
    RouteChangeCallback callback;
  };
  // A WatchRouteMultiple: which targets are still watched (under mu, set by the stop functions),
  // and what only its checks touch, on the watch thread.
  struct MultiWatch {
    explicit MultiWatch(std::size_t targets) : active(targets, true), remaining(targets) {}

    base::Mutex mu;
    std::vector<bool> active GUARDED_BY(mu);
    std::size_t remaining GUARDED_BY(mu);

    std::vector<base::Addr> targets;
    std::vector<RouteDecision> current;
    std::vector<RouteChangeCallback> callbacks;
  };

  // The loop while started; only the manager's thread touches it after Start.
  struct LoopState {
    explicit LoopState(boost::asio::io_context& io) : timer(io) {}
    base::Context ctx;
    base::ChanPtr<platnet::Snapshot> notifications;
    base::ReadyWatcherPtr notified;  // queues a drain of notifications
    std::atomic<bool> drain_queued{false};
    boost::asio::steady_timer timer;
    base::Clock::time_point next_tick;
    std::optional<base::Clock::time_point> publish_at;  // set while a publication is pending
    platnet::Snapshot pending;
    bool ended = false;
  };

  Refreshed Refresh(const base::Context& ctx);
  Refreshed ApplySnapshot(platnet::Snapshot collected);
  Refreshed MarkIncomplete();
  void Publish(const platnet::Snapshot& snapshot);
  // Hands subscriber a snapshot without blocking: a copy into its queue (lost when the queue is
  // full) or a wake-up.
  static void Notify(const Subscriber& subscriber, const platnet::Snapshot& snapshot);
  // The loop's steps, on the manager's thread: the notifications that came, and the timer that
  // publishes a debounced snapshot and refreshes on every tick.
  void QueueDrain(const std::shared_ptr<LoopState>& loop);
  void DrainNotifications(LoopState& loop);
  void OnLoopTimer(const std::shared_ptr<LoopState>& loop);
  void ArmLoopTimer(const std::shared_ptr<LoopState>& loop);
  // Ends the loop; once it returns no step of it runs.
  void EndLoop(const std::shared_ptr<LoopState>& loop);
  // Adds subscriber, hands it the current snapshot and returns what removes it again; ending ctx
  // removes it too.
  StopFunc AddSubscriber(const base::Context& ctx, Subscriber subscriber);
  void RemoveSubscriber(std::uint64_t id);
  // A route watch's wake-up: queues check for the watch thread unless a check is queued already,
  // so wake-ups during a check give one more check, not one each. A check runs only while ctx
  // lasts.
  std::function<void()> WatchWake(base::Context ctx, std::function<void()> check);
  // One look at the routes of a watch, on the watch thread.
  void CheckRoute(const base::Context& ctx, RouteWatch& watch);
  void CheckRoutes(const base::Context& ctx, MultiWatch& watch);

  const std::shared_ptr<Provider> provider_;
  const std::shared_ptr<ExcludedRouteManager> excluded_routes_;
  const base::Duration refresh_rate_;
  const base::Duration publish_debounce_;
  const LookupHostFunc lookup_host_;

  // Serialises Start and Stop and guards the loop's lifecycle. Never taken by the loop itself.
  base::Mutex lifecycle_mu_;
  int started_ GUARDED_BY(lifecycle_mu_) = 0;
  base::CancelFunc cancel_ GUARDED_BY(lifecycle_mu_);
  std::shared_ptr<LoopState> loop_ GUARDED_BY(lifecycle_mu_);

  // Guards the snapshot and the subscriptions; never held while the provider or a callback runs.
  base::SharedMutex mu_;
  platnet::Snapshot snapshot_ GUARDED_BY(mu_);
  std::map<std::uint64_t, Subscriber> subscribers_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;

  // The manager's thread: the loop's steps and the checks of every route watch, one at a time:
  // however many watches there are, they add nothing. It starts with the manager, so its route
  // lookups see the network namespace the manager was made in. A check may block (a host-name
  // lookup), and so may a refresh, which is why they do not run on the process-wide executor.
  const std::shared_ptr<boost::asio::io_context> watch_io_ =
      std::make_shared<boost::asio::io_context>();
  base::TaskGroup watch_thread_;  // last: its checks use everything above
};

StatefulManager::~StatefulManager() {
  {
    base::MutexLock lock(lifecycle_mu_);
    if (cancel_) cancel_();
    if (loop_) EndLoop(std::exchange(loop_, nullptr));
  }
  std::map<std::uint64_t, Subscriber> subscribers;
  {
    base::MutexLock lock(mu_);
    subscribers.swap(subscribers_);
    for (auto& [id, subscriber] : subscribers) {
      if (subscriber.queue) subscriber.queue->Close();
    }
  }
  // Ends the watches (a running check's lookup gives up), then waits for the check.
  for (auto& [id, subscriber] : subscribers) {
    if (subscriber.cancel) subscriber.cancel();
  }
  watch_thread_.CancelAndJoin();
  // The registrations go here, outside the lock their callbacks would take.
}

StatefulManager::Refreshed StatefulManager::Refresh(const base::Context& ctx) {
  base::Result<platnet::Snapshot> collected = provider_->Snapshot(ctx);
  if (!collected.ok()) {
    Refreshed refreshed = MarkIncomplete();
    refreshed.error = collected.error();
    return refreshed;
  }
  return ApplySnapshot(std::move(collected).value());
}

StatefulManager::Refreshed StatefulManager::ApplySnapshot(platnet::Snapshot collected) {
  const base::Time now = base::Time::Now().UTC();
  collected.collection_complete = true;
  platnet::Snapshot fresh = collected.WithRatesFrom(Snapshot(), now);
  fresh.updated_at = now;
  {
    base::MutexLock lock(mu_);
    if (snapshot_.Equal(fresh)) return {};
    snapshot_ = fresh.Clone();
  }
  return {std::move(fresh), true, {}};
}

StatefulManager::Refreshed StatefulManager::MarkIncomplete() {
  base::MutexLock lock(mu_);
  // Only the first failure after a success is news; the content of that success is kept.
  if (!snapshot_.collection_complete) return {};
  snapshot_.collection_complete = false;
  snapshot_.updated_at = base::Time::Now().UTC();
  return {snapshot_.Clone(), true, {}};
}

void StatefulManager::Publish(const platnet::Snapshot& snapshot) {
  base::ReaderLock lock(mu_);
  for (const auto& [id, subscriber] : subscribers_) Notify(subscriber, snapshot);
}

void StatefulManager::Notify(const Subscriber& subscriber, const platnet::Snapshot& snapshot) {
  if (subscriber.queue) {
    subscriber.queue->TrySend(snapshot.Clone());
  } else {
    subscriber.wake();
  }
}

base::Error StatefulManager::Start(const base::Context& ctx) {
  base::MutexLock lock(lifecycle_mu_);
  if (started_ > 0) {
    ++started_;
    return {};
  }
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_ = std::move(cancel);
  started_ = 1;

  Refreshed initial = Refresh(loop_ctx);
  if (initial.error) PackageLogger().Warnf("Initial network snapshot failed: {}", initial.error);
  if (initial.changed) Publish(initial.snapshot);

  base::ChanPtr<platnet::Snapshot> notifications;
  if (auto watch = provider_->Watch(loop_ctx); watch.ok()) {
    notifications = std::move(watch).value();
  } else {
    PackageLogger().Warnf("Native network notifications unavailable, using polling fallback: {}",
                          watch.error());
  }
  auto loop = std::make_shared<LoopState>(*watch_io_);
  loop->ctx = loop_ctx;
  loop->next_tick = base::Clock::now() + refresh_rate_;
  if (notifications) {
    loop->notifications = std::move(notifications);
    // Weak: the loop owns its watcher, which must not keep the loop alive.
    loop->notified =
        std::make_shared<base::FunctionWatcher>([this, weak = std::weak_ptr<LoopState>(loop)] {
          if (std::shared_ptr<LoopState> alive = weak.lock()) QueueDrain(alive);
        });
    loop->notifications->Watch(loop->notified);
  }
  loop_ = loop;
  boost::asio::post(*watch_io_, [this, loop] {
    if (loop->ended) return;
    DrainNotifications(*loop);
    ArmLoopTimer(loop);
  });
  return {};
}

void StatefulManager::Stop() {
  base::MutexLock lock(lifecycle_mu_);
  if (started_ == 0) return;
  if (--started_ > 0) return;
  std::exchange(cancel_, nullptr)();
  EndLoop(std::exchange(loop_, nullptr));
}

void StatefulManager::EndLoop(const std::shared_ptr<LoopState>& loop) {
  auto end = [loop] {
    loop->ended = true;
    loop->timer.cancel();
    // Notifications run under the queue's lock, so none is in flight once Unwatch returns.
    if (loop->notifications) loop->notifications->Unwatch(loop->notified);
  };
  if (watch_io_->get_executor().running_in_this_thread()) return end();
  std::promise<void> ended;
  boost::asio::post(*watch_io_, [&] {
    end();
    ended.set_value();
  });
  ended.get_future().wait();
}

// Runs under the notification queue's lock: it only posts.
void StatefulManager::QueueDrain(const std::shared_ptr<LoopState>& loop) {
  if (loop->drain_queued.exchange(true)) return;
  boost::asio::post(*watch_io_, [this, loop] {
    loop->drain_queued.store(false);
    if (loop->ended || loop->ctx.Done()) return;
    DrainNotifications(*loop);
    ArmLoopTimer(loop);
  });
}

void StatefulManager::DrainNotifications(LoopState& loop) {
  if (!loop.notifications) return;
  while (std::optional<platnet::Snapshot> notified = loop.notifications->TryRecv()) {
    if (Refreshed applied = ApplySnapshot(std::move(*notified)); applied.changed) {
      loop.pending = std::move(applied.snapshot);
      loop.publish_at = base::Clock::now() + publish_debounce_;
    }
  }
  // A closed notification queue leaves polling alone.
  if (loop.notifications->Closed()) {
    loop.notifications->Unwatch(loop.notified);
    loop.notifications = nullptr;
  }
}

void StatefulManager::ArmLoopTimer(const std::shared_ptr<LoopState>& loop) {
  if (loop->ctx.Done()) return;
  loop->timer.expires_at(loop->publish_at ? std::min(loop->next_tick, *loop->publish_at)
                                          : loop->next_tick);
  loop->timer.async_wait([this, loop](const boost::system::error_code& ec) {
    if (ec || loop->ended || loop->ctx.Done()) return;
    OnLoopTimer(loop);
  });
}

void StatefulManager::OnLoopTimer(const std::shared_ptr<LoopState>& loop) {
  const base::Clock::time_point now = base::Clock::now();
  if (loop->publish_at && now >= *loop->publish_at) {
    loop->publish_at.reset();
    Publish(std::exchange(loop->pending, {}));
  }
  if (now >= loop->next_tick) {
    loop->next_tick = now + refresh_rate_;
    Refreshed refreshed = Refresh(loop->ctx);
    if (refreshed.error) {
      PackageLogger().Warnf("Network snapshot refresh failed: {}", refreshed.error);
    }
    if (refreshed.changed) {
      loop->pending = std::move(refreshed.snapshot);
      loop->publish_at = base::Clock::now() + publish_debounce_;
    }
  }
  ArmLoopTimer(loop);
}

std::pair<base::ChanPtr<platnet::Snapshot>, StopFunc> StatefulManager::Subscribe(
    const base::Context& ctx, int capacity) {
  auto queue = base::MakeChan<platnet::Snapshot>(
      static_cast<std::size_t>(capacity > 0 ? capacity : kDefaultSubscriberCapacity));
  return {queue, AddSubscriber(ctx, {queue, nullptr, nullptr, {}})};
}

StopFunc StatefulManager::AddSubscriber(const base::Context& ctx, Subscriber subscriber) {
  std::uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    Notify(subscribers_[id] = std::move(subscriber), snapshot_);
  }
  std::weak_ptr<StatefulManager> weak = weak_from_this();
  StopFunc unsubscribe = OnceFunc([weak, id] {
    if (auto self = weak.lock()) self->RemoveSubscriber(id);
  });
  // Runs at once when ctx has ended already, removing the subscription again.
  base::DoneRegistration on_done = ctx.OnDone(unsubscribe);
  {
    base::MutexLock lock(mu_);
    if (auto found = subscribers_.find(id); found != subscribers_.end()) {
      found->second.on_done = std::move(on_done);
    }
  }
  return unsubscribe;
}

void StatefulManager::RemoveSubscriber(std::uint64_t id) {
  Subscriber removed;
  {
    base::MutexLock lock(mu_);
    auto node = subscribers_.extract(id);
    if (!node) return;
    removed = std::move(node.mapped());
    if (removed.queue) removed.queue->Close();
  }
  // removed.on_done is reset here, outside the lock.
}

base::Result<RouteDecision> StatefulManager::RouteTo(const base::Context& ctx,
                                                     const RouteTarget& target) {
  ResolvedTargets resolved = RouteTargets(ctx, target, lookup_host_);
  if (resolved.error) return resolved.error;
  base::Error last;
  for (const base::Addr& address : resolved.addresses) {
    base::Result<RouteDecision> decision = provider_->RouteTo(ctx, address);
    if (decision.ok()) return decision;
    last = decision.error();
  }
  return base::Errorf("route to {}: {}", resolved.label, last);
}

std::function<void()> StatefulManager::WatchWake(base::Context ctx, std::function<void()> check) {
  auto queued = std::make_shared<std::atomic<bool>>(false);
  auto shared_check = std::make_shared<const std::function<void()>>(std::move(check));
  return [io = watch_io_, ctx = std::move(ctx), queued, shared_check] {
    if (queued->exchange(true)) return;
    boost::asio::post(*io, [ctx, queued, shared_check] {
      queued->store(false);
      if (!ctx.Done()) (*shared_check)();
    });
  };
}

base::Result<StopFunc> StatefulManager::WatchRoute(const base::Context& ctx,
                                                   const RouteTarget& target,
                                                   RouteChangeCallback callback) {
  if (!callback) return base::Error::New("platnet route watcher has no callback");
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  std::string label = RouteTargetLabel(target);
  base::Result<RouteDecision> current = RouteTo(watch_ctx, target);
  if (!current.ok()) {
    cancel();
    return current.error();
  }
  PackageLogger().Debugf("Watching underlay route to {}: {}", label, current->BindingString());
  auto watch = std::make_shared<RouteWatch>(
      RouteWatch{target, std::move(label), std::move(current).value(), std::move(callback)});
  // The first wake-up comes at once and looks the route up again, so a change between the
  // lookup above and the subscription is not missed.
  auto check = [this, watch_ctx = watch_ctx, watch] { CheckRoute(watch_ctx, *watch); };
  StopFunc unsubscribe =
      AddSubscriber(watch_ctx, {nullptr, WatchWake(watch_ctx, check), cancel, {}});
  return OnceFunc([cancel = cancel, unsubscribe] {
    cancel();
    unsubscribe();
  });
}

void StatefulManager::CheckRoute(const base::Context& ctx, RouteWatch& watch) {
  // A snapshot is only a wake-up: the route is looked up afresh.
  base::Result<RouteDecision> decision = RouteTo(ctx, watch.target);
  if (!decision.ok()) {
    PackageLogger().Debugf("Watched underlay route to {} could not be refreshed: {}", watch.label,
                           decision.error());
    return;
  }
  if (SameBinding(*decision, watch.current)) {
    PackageLogger().Tracef("Watched underlay route to {} unchanged: {}", watch.label,
                           decision->BindingString());
    return;
  }
  RouteDecision previous = std::exchange(watch.current, *decision);
  PackageLogger().Debugf("Watched underlay route to {} changed: {} -> {}", watch.label,
                         previous.BindingString(), watch.current.BindingString());
  watch.callback(RouteChange{watch.label, std::move(previous), watch.current});
}

base::Result<std::vector<StopFunc>> StatefulManager::WatchRouteMultiple(
    const base::Context& ctx, const std::vector<base::Addr>& targets,
    std::vector<RouteChangeCallback> callbacks) {
  if (targets.empty()) return std::vector<StopFunc>();
  if (targets.size() != callbacks.size()) {
    return base::Error::New("targets and callbacks must have the same length");
  }
  RouteResults initial = RouteToMultiple(ctx, targets);
  initial.decisions.resize(targets.size());
  initial.errors.resize(targets.size(), base::Error::New("no route result"));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (initial.errors[i]) {
      return base::Errorf("validate route {}: {}", targets[i], initial.errors[i]);
    }
  }
  PackageLogger().Debugf("WatchRouteMultiple: watching {} targets", targets.size());

  auto watch = std::make_shared<MultiWatch>(targets.size());
  watch->targets = targets;
  watch->current = std::move(initial.decisions);
  watch->callbacks = std::move(callbacks);
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  auto check = [this, watch_ctx = watch_ctx, watch] { CheckRoutes(watch_ctx, *watch); };
  StopFunc unsubscribe =
      AddSubscriber(watch_ctx, {nullptr, WatchWake(watch_ctx, check), cancel, {}});
  StopFunc end_watch = OnceFunc([cancel = cancel, unsubscribe] {
    cancel();
    unsubscribe();
  });

  std::vector<StopFunc> stops;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    stops.push_back(OnceFunc([watch, i, end_watch] {
      bool last = false;
      {
        base::MutexLock lock(watch->mu);
        watch->active[i] = false;
        last = --watch->remaining == 0;
      }
      if (last) end_watch();
    }));
  }
  return stops;
}

void StatefulManager::CheckRoutes(const base::Context& ctx, MultiWatch& watch) {
  auto is_active = [&](std::size_t i) -> bool {  // a bool, not a proxy read after the lock
    base::MutexLock lock(watch.mu);
    return watch.active[i];
  };
  std::vector<std::size_t> watched;
  std::vector<base::Addr> addresses;
  for (std::size_t i = 0; i < watch.targets.size(); ++i) {
    if (!is_active(i)) continue;
    watched.push_back(i);
    addresses.push_back(watch.targets[i]);
  }
  if (watched.empty()) return;
  RouteResults results = RouteToMultiple(ctx, addresses);
  results.decisions.resize(watched.size());
  results.errors.resize(watched.size(), base::Error::New("no route result"));
  if (std::any_of(results.errors.begin(), results.errors.end(),
                  [](const base::Error& error) { return bool(error); })) {
    PackageLogger().Debugf("WatchRouteMultiple could not refresh routes: {}",
                           ErrorListText(results.errors));
  }
  for (std::size_t k = 0; k < watched.size(); ++k) {
    const std::size_t i = watched[k];
    // A target whose lookup failed keeps its decision: an empty one would be a false change.
    if (results.errors[k]) continue;
    const RouteDecision& decision = results.decisions[k];
    const std::string label = watch.targets[i].String();
    if (SameBinding(decision, watch.current[i])) {
      PackageLogger().Tracef("Watched underlay route to {} unchanged: {}", label,
                             decision.BindingString());
      continue;
    }
    RouteDecision previous = std::exchange(watch.current[i], decision);
    PackageLogger().Debugf("Watched underlay route to {} changed: {} -> {}", label,
                           previous.BindingString(), decision.BindingString());
    if (is_active(i)) watch.callbacks[i](RouteChange{label, std::move(previous), decision});
  }
}

}  // namespace

std::shared_ptr<Manager> NewStatefulManager(std::shared_ptr<Provider> provider,
                                            const Config& config, LookupHostFunc lookup_host) {
  return std::make_shared<StatefulManager>(std::move(provider), config.WithDefaults(),
                                           std::move(lookup_host));
}

std::shared_ptr<Manager> NewManagerWindows(const Config& config) {
  return NewStatefulManager(NewWindowsProvider(config), config);
}

std::shared_ptr<Manager> NewManagerNoop(const Config& config) {
  return NewStatefulManager(NewNoopProvider(), config);
}

}  // namespace cv::platnet
