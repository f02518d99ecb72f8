#include "pkg/platform/platnet/stateful_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/task_group.h"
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
        lookup_host_(std::move(lookup_host)) {}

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
    std::shared_lock lock(mu_);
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
  struct Subscriber {
    base::ChanPtr<platnet::Snapshot> queue;
    base::DoneRegistration on_done;
  };
  struct Refreshed {
    platnet::Snapshot snapshot;
    bool changed = false;
    base::Error error;
  };
  // The targets of one WatchRouteMultiple that are still watched.
  struct MultiWatch {
    std::mutex mu;
    std::vector<bool> active;
    std::size_t remaining = 0;
  };

  Refreshed Refresh(const base::Context& ctx);
  Refreshed ApplySnapshot(platnet::Snapshot collected);
  Refreshed MarkIncomplete();
  void Publish(const platnet::Snapshot& snapshot);
  void Loop(const base::Context& ctx, base::ChanPtr<platnet::Snapshot> notifications);
  void RemoveSubscriber(std::uint64_t id);
  void RunRouteWatch(const base::Context& ctx, const RouteTarget& target, const std::string& label,
                     RouteDecision current, const base::ChanPtr<platnet::Snapshot>& wake,
                     const RouteChangeCallback& callback);
  void RunMultiRouteWatch(const base::Context& ctx, const std::vector<base::Addr>& targets,
                          std::vector<RouteDecision> current,
                          const std::shared_ptr<MultiWatch>& watch,
                          const base::ChanPtr<platnet::Snapshot>& wake,
                          const std::vector<RouteChangeCallback>& callbacks);

  const std::shared_ptr<Provider> provider_;
  const std::shared_ptr<ExcludedRouteManager> excluded_routes_;
  const base::Duration refresh_rate_;
  const base::Duration publish_debounce_;
  const LookupHostFunc lookup_host_;

  // Serialises Start and Stop and guards the loop's lifecycle. Never taken by the loop itself.
  std::mutex lifecycle_mu_;
  int started_ = 0;
  base::CancelFunc cancel_;
  std::thread loop_;

  // Guards the snapshot and the subscriptions; never held while the provider or a callback runs.
  std::shared_mutex mu_;
  platnet::Snapshot snapshot_;
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t next_id_ = 0;

  base::TaskGroup watches_;  // last: its tasks use everything above
};

StatefulManager::~StatefulManager() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }
  watches_.CancelAndJoin();
  std::map<std::uint64_t, Subscriber> subscribers;
  {
    std::unique_lock lock(mu_);
    subscribers.swap(subscribers_);
    for (auto& [id, subscriber] : subscribers) subscriber.queue->Close();
  }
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
    std::unique_lock lock(mu_);
    if (snapshot_.Equal(fresh)) return {};
    snapshot_ = fresh.Clone();
  }
  return {std::move(fresh), true, {}};
}

StatefulManager::Refreshed StatefulManager::MarkIncomplete() {
  std::unique_lock lock(mu_);
  // Only the first failure after a success is news; the content of that success is kept.
  if (!snapshot_.collection_complete) return {};
  snapshot_.collection_complete = false;
  snapshot_.updated_at = base::Time::Now().UTC();
  return {snapshot_.Clone(), true, {}};
}

void StatefulManager::Publish(const platnet::Snapshot& snapshot) {
  std::shared_lock lock(mu_);
  for (const auto& [id, subscriber] : subscribers_) subscriber.queue->TrySend(snapshot.Clone());
}

base::Error StatefulManager::Start(const base::Context& ctx) {
  std::lock_guard lock(lifecycle_mu_);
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
  loop_ =
      std::thread([this, loop_ctx = loop_ctx, notifications] { Loop(loop_ctx, notifications); });
  return {};
}

void StatefulManager::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ == 0) return;
  if (--started_ > 0) return;
  std::exchange(cancel_, nullptr)();
  loop_.join();
}

void StatefulManager::Loop(const base::Context& ctx,
                           base::ChanPtr<platnet::Snapshot> notifications) {
  using Clock = base::Clock;
  Clock::time_point next_tick = Clock::now() + refresh_rate_;
  std::optional<Clock::time_point> publish_at;  // set while a publication is pending
  platnet::Snapshot pending;
  auto schedule = [&](platnet::Snapshot snapshot) {
    pending = std::move(snapshot);
    publish_at = Clock::now() + publish_debounce_;
  };

  while (!ctx.Done()) {
    const Clock::time_point wake = publish_at ? std::min(next_tick, *publish_at) : next_tick;
    if (notifications) {
      auto [wait_ctx, cancel_wait] = base::WithDeadline(ctx, wake);
      base::Result<platnet::Snapshot> notified = notifications->Recv(wait_ctx);
      cancel_wait();
      if (notified.ok()) {
        if (Refreshed applied = ApplySnapshot(std::move(notified).value()); applied.changed) {
          schedule(std::move(applied.snapshot));
        }
        continue;
      }
      // A closed notification queue leaves polling alone.
      if (notified.error().Is(base::ErrChanClosed)) notifications = nullptr;
    } else {
      ctx.Wait(wake - Clock::now());
    }
    if (ctx.Done()) break;

    const Clock::time_point now = Clock::now();
    if (publish_at && now >= *publish_at) {
      publish_at.reset();
      Publish(std::exchange(pending, {}));
    }
    if (now >= next_tick) {
      next_tick = now + refresh_rate_;
      Refreshed refreshed = Refresh(ctx);
      if (refreshed.error) {
        PackageLogger().Warnf("Network snapshot refresh failed: {}", refreshed.error);
      }
      if (refreshed.changed) schedule(std::move(refreshed.snapshot));
    }
  }
}

std::pair<base::ChanPtr<platnet::Snapshot>, StopFunc> StatefulManager::Subscribe(
    const base::Context& ctx, int capacity) {
  auto queue = base::MakeChan<platnet::Snapshot>(
      static_cast<std::size_t>(capacity > 0 ? capacity : kDefaultSubscriberCapacity));
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    id = next_id_++;
    subscribers_[id].queue = queue;
    queue->TrySend(snapshot_.Clone());
  }
  std::weak_ptr<StatefulManager> weak = weak_from_this();
  StopFunc unsubscribe = OnceFunc([weak, id] {
    if (auto self = weak.lock()) self->RemoveSubscriber(id);
  });
  // Runs at once when ctx has ended already, removing the subscription again.
  base::DoneRegistration on_done = ctx.OnDone(unsubscribe);
  {
    std::unique_lock lock(mu_);
    if (auto found = subscribers_.find(id); found != subscribers_.end()) {
      found->second.on_done = std::move(on_done);
    }
  }
  return {queue, unsubscribe};
}

void StatefulManager::RemoveSubscriber(std::uint64_t id) {
  Subscriber removed;
  {
    std::unique_lock lock(mu_);
    auto node = subscribers_.extract(id);
    if (!node) return;
    removed = std::move(node.mapped());
    removed.queue->Close();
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
  auto [wake, unsubscribe] = Subscribe(watch_ctx, 1);
  StopFunc stop = OnceFunc([cancel = cancel, unsubscribe = unsubscribe] {
    cancel();
    unsubscribe();
  });
  watches_.Spawn(stop, [this, watch_ctx = watch_ctx, target, label = std::move(label),
                        current = std::move(current).value(), wake = wake,
                        callback = std::move(callback), stop] {
    RunRouteWatch(watch_ctx, target, label, current, wake, callback);
    stop();
  });
  return stop;
}

void StatefulManager::RunRouteWatch(const base::Context& ctx, const RouteTarget& target,
                                    const std::string& label, RouteDecision current,
                                    const base::ChanPtr<platnet::Snapshot>& wake,
                                    const RouteChangeCallback& callback) {
  // A snapshot is only a wake-up: the route is looked up afresh.
  while (wake->Recv(ctx).ok()) {
    base::Result<RouteDecision> decision = RouteTo(ctx, target);
    if (!decision.ok()) {
      PackageLogger().Debugf("Watched underlay route to {} could not be refreshed: {}", label,
                             decision.error());
      continue;
    }
    if (SameBinding(*decision, current)) {
      PackageLogger().Tracef("Watched underlay route to {} unchanged: {}", label,
                             decision->BindingString());
      continue;
    }
    RouteDecision previous = std::exchange(current, *decision);
    PackageLogger().Debugf("Watched underlay route to {} changed: {} -> {}", label,
                           previous.BindingString(), current.BindingString());
    callback(RouteChange{label, std::move(previous), current});
  }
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

  auto watch = std::make_shared<MultiWatch>();
  watch->active.assign(targets.size(), true);
  watch->remaining = targets.size();
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  auto [wake, unsubscribe] = Subscribe(watch_ctx, 1);
  StopFunc end_watch = OnceFunc([cancel = cancel, unsubscribe = unsubscribe] {
    cancel();
    unsubscribe();
  });

  std::vector<StopFunc> stops;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    stops.push_back(OnceFunc([watch, i, end_watch] {
      bool last = false;
      {
        std::lock_guard lock(watch->mu);
        watch->active[i] = false;
        last = --watch->remaining == 0;
      }
      if (last) end_watch();
    }));
  }
  watches_.Spawn(end_watch, [this, watch_ctx = watch_ctx, targets, watch, wake = wake,
                             current = std::move(initial.decisions),
                             callbacks = std::move(callbacks), end_watch] {
    RunMultiRouteWatch(watch_ctx, targets, current, watch, wake, callbacks);
    {
      std::lock_guard lock(watch->mu);
      watch->active.assign(watch->active.size(), false);
      watch->remaining = 0;
    }
    end_watch();
  });
  return stops;
}

void StatefulManager::RunMultiRouteWatch(const base::Context& ctx,
                                         const std::vector<base::Addr>& targets,
                                         std::vector<RouteDecision> current,
                                         const std::shared_ptr<MultiWatch>& watch,
                                         const base::ChanPtr<platnet::Snapshot>& wake,
                                         const std::vector<RouteChangeCallback>& callbacks) {
  auto is_active = [&](std::size_t i) -> bool {  // a bool, not a proxy read after the lock
    std::lock_guard lock(watch->mu);
    return watch->active[i];
  };
  while (wake->Recv(ctx).ok()) {
    std::vector<std::size_t> watched;
    std::vector<base::Addr> addresses;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!is_active(i)) continue;
      watched.push_back(i);
      addresses.push_back(targets[i]);
    }
    if (watched.empty()) continue;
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
      const std::string label = targets[i].String();
      if (SameBinding(decision, current[i])) {
        PackageLogger().Tracef("Watched underlay route to {} unchanged: {}", label,
                               decision.BindingString());
        continue;
      }
      RouteDecision previous = std::exchange(current[i], decision);
      PackageLogger().Debugf("Watched underlay route to {} changed: {} -> {}", label,
                             previous.BindingString(), decision.BindingString());
      if (is_active(i)) callbacks[i](RouteChange{label, std::move(previous), decision});
    }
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
