// ComponentCore: what every runtime component is built on, whatever its state type. It owns the
// component's loop (one thread, from construction to cleanup) on which every Component operation
// runs, offers ComponentAsync to the Registry, serves the component's controller and node-to-node
// methods on up to 4 threads while started, and issues the component's own calls.
//
// Threads: the ComponentAsync posts come from the runtime's thread; CancelUplinkRequest and
// SetUplinkTransportState run on it under the call lock; registration runs during Setup on the
// loop; the calls may come from any thread of the component. Components are made only with
// MakeComponent (component_base.h), which starts the loop once the object is whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/ready_signal.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timer.h"
#include "logging/logger.h"
#include "pkg/msg/conventions.h"
#include "pkg/runtime/component/component.h"
#include "pkg/runtime/component/event_loop.h"
#include "pkg/runtime/component/events.h"
#include "pkg/runtime/component/watchdog.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/uplink/rpc.h"

namespace cv::component {

namespace detail {
struct LoopControl;
}  // namespace detail

struct UplinkCallOptions {
  base::Duration timeout{};  // zero: the connection's default
};

// The timeout of a call whose options give none.
inline constexpr base::Duration kDefaultCallTimeout = std::chrono::seconds(10);

class ComponentCore : public ComponentAsync, public Component {
 public:
  static constexpr int kRPCWorkers = 4;
  static constexpr std::size_t kRPCQueueCapacity = 16;

  ~ComponentCore() override;
  ComponentCore(const ComponentCore&) = delete;
  ComponentCore& operator=(const ComponentCore&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& StateName() const { return state_name_; }
  runshared::Context& context() const { return *context_; }
  const logging::Logger& log() const { return log_; }

  // ComponentAsync.
  void CancelUplinkRequest(const uplink::RPCCancellation& cancellation) final;
  void CleanupAsync() final;
  void GetReportAsync(std::shared_ptr<ReportCollection> report,
                      std::shared_ptr<Completion> completion) final;
  void GetStatusAsync(std::shared_ptr<StatusCollection> status,
                      std::shared_ptr<Completion> completion) final;
  void QueryAsync(std::shared_ptr<Completion> completion) final;
  void ResetAsync(std::shared_ptr<Completion> completion) final;
  void SetUplinkTransportState(std::uint64_t connection_id, std::string_view state) final;
  base::Error SetupAsync() final;
  base::Error StartAsync() final;
  void StopAsync() final;
  void UpdateAsync(std::shared_ptr<const msg::Request> request,
                   std::shared_ptr<Completion> completion) final;
  void UplinkRequestAsync(const uplink::RPCRequest& request,
                          std::shared_ptr<Completion> completion) final;
  void Init(Binding binding) final;

  // Runs one event on the calling thread (the loop's, normally); false means the loop ends.
  bool HandleEvent(Event& event);

  // Serving, during Setup: claims a method for this component.
  base::Error RegisterUplinkMethod(std::string_view method, uplink::RPCHandler handler);
  base::Error RegisterPeerMethod(std::string_view method, uplink::PeerRPCHandler handler);

  // Calling, while started: the result, or an RPCError, or the context's own error. A call made
  // on the loop itself ends at the latest after its timeout: the runtime may be waiting for the
  // loop and would never send it.
  base::Result<msg::RawMessage> CallUplinkWithOptions(const base::Context& ctx,
                                                      std::string_view method,
                                                      const msg::RawMessage& params,
                                                      UplinkCallOptions options);
  base::Result<msg::RawMessage> CallUplink(const base::Context& ctx, std::string_view method,
                                           const msg::RawMessage& params);
  // A method of another node, carried as the controller method "NodeRPC".
  base::Result<msg::RawMessage> CallPeer(const base::Context& ctx, std::string_view dst_node_id,
                                         std::string_view method, const msg::RawMessage& params);

 protected:
  // Panics ("no context for component %s") without a context.
  ComponentCore(std::shared_ptr<runshared::Context> context, std::string name,
                std::string_view logger_name);

  // Only right after construction (the file's name follows it).
  void SetStateName(std::string state_name) { state_name_ = std::move(state_name); }
  // Where SetState announces itself; empty before Init.
  const base::ChanPtr<std::string>& state_changed() const { return binding_.state_changed; }

  // Loop-only code starts with DCHECK_ON_LOOP(loop_checker()); any thread passes before the
  // loop starts and after it ends.
  const base::LoopChecker& loop_checker() const { return loop_.checker(); }

  // The component's own work on its loop.
  void Post(std::function<void()> fn) { loop_.Post(std::move(fn)); }
  template <class T>
  void Watch(base::ChanPtr<T> chan, std::function<void(T)> fn) {
    loop_.Watch(std::move(chan), std::move(fn));
  }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) {
    return loop_.AfterFunc(d, std::move(fn));
  }

  // A subscription queue drained on the loop.
  template <class T, class Id>
  struct Subscription {
    Id id = 0;
    base::ChanPtr<T> events;
    base::ReadyWatcherPtr watcher;
  };
  // Every put on the subscription's queue and its close post a drain to the loop of self (held
  // weakly): the drain empties the queue and calls drained(closed) when it took an item or the
  // queue has closed.
  template <class C, class T, class Id>
  static void WatchSubscription(const std::weak_ptr<C>& self, Subscription<T, Id>& subscription,
                                void (C::*drained)(bool closed)) {
    std::weak_ptr<base::Chan<T>> queue = subscription.events;
    auto drain = [self, queue, &subscription, drained] {
      std::shared_ptr<C> owner = self.lock();
      base::ChanPtr<T> events = queue.lock();
      if (!owner || !events || subscription.events != events) return;  // an ended subscription
      bool received = false;
      while (events->TryRecv()) received = true;
      const bool closed = events->Closed() && events->Size() == 0;
      if (received || closed) (owner.get()->*drained)(closed);
    };
    subscription.watcher = std::make_shared<base::FunctionWatcher>([self, drain] {
      if (std::shared_ptr<C> owner = self.lock()) owner->Post(drain);
    });
    subscription.events->Watch(subscription.watcher);
    if (subscription.events->Size() > 0 || subscription.events->Closed()) {
      subscription.watcher->Notify();
    }
  }
  template <class T, class Id>
  static void UnwatchSubscription(Subscription<T, Id>& subscription) {
    if (subscription.events && subscription.watcher) {
      subscription.events->Unwatch(subscription.watcher);
    }
    subscription.events = nullptr;
    subscription.watcher = nullptr;
  }

 private:
  friend struct detail::LoopControl;

  // The state parts that depend on the state type (component_base.h).
  virtual void RenewStateStore() = 0;
  virtual void ResetStoredState() = 0;

  void StartLoop();
  // The end of the component's life: cleans up unless that ran, joins the loop and the workers.
  void ShutDown();
  // Posts event and waits for it; not from the loop itself.
  base::Error PostAndWait(Event event);

  // Calls (component_rpc.cpp).
  bool HasHandlerLocked(const uplink::RPCRequest& request) const REQUIRES(rpc_mu_);
  void QueueUplinkRequest(const uplink::RPCRequest& request);
  // One queued request's turn on the handler threads: takes the oldest waiting request and
  // serves it, unless the period has ended.
  void RPCJob(const base::Context& period, base::Chan<uplink::RPCRequest>& queue);
  void HandleUplinkRequest(const base::Context& period, const uplink::RPCRequest& request);
  void ReplyRPC(const uplink::RPCRequest& request, msg::RawMessage result,
                std::optional<uplink::RPCError> error);
  void StartRPCWorkers();
  void StopRPCWorkers();

  const std::string name_;
  std::string state_name_;
  const std::shared_ptr<runshared::Context> context_;
  const logging::Logger log_;
  Binding binding_;  // set by Init; its registrars and outbox are read under rpc_mu_

  // Guards the binding's outbox and registrars and every field below up to rpc_started_.
  mutable base::SharedMutex rpc_mu_;
  std::map<std::string, uplink::RPCHandler, std::less<>> rpc_handlers_ GUARDED_BY(rpc_mu_);
  std::map<std::string, uplink::PeerRPCHandler, std::less<>> peer_rpc_handlers_ GUARDED_BY(rpc_mu_);
  base::ChanPtr<uplink::RPCRequest> rpc_queue_ GUARDED_BY(rpc_mu_);
  base::Context rpc_activation_ctx_ GUARDED_BY(rpc_mu_);
  base::CancelFunc rpc_activation_cancel_ GUARDED_BY(rpc_mu_);
  std::map<std::uint64_t, std::map<std::string, base::CancelFunc>> rpc_active_ GUARDED_BY(rpc_mu_);
  std::map<std::uint64_t, std::set<std::string>> rpc_queued_ GUARDED_BY(rpc_mu_);
  std::map<std::uint64_t, std::set<std::string>> rpc_canceled_ GUARDED_BY(rpc_mu_);
  std::multiset<std::string> rpc_running_methods_
      GUARDED_BY(rpc_mu_);  // for the warnings of a slow stop
  // The current start period and the requests queued in it, which the stop waits for.
  std::shared_ptr<Completion> rpc_jobs_done_ GUARDED_BY(rpc_mu_);
  bool rpc_started_ GUARDED_BY(rpc_mu_) = false;
  // The handlers' threads, at most kRPCWorkers at once, started as requests come and ended when
  // idle.
  base::OnDemandPool rpc_threads_{"rpc-" + name_, kRPCWorkers};

  EventLoop loop_;  // last: its thread goes first
};

namespace detail {
struct LoopControl {
  static void Start(ComponentCore& core) { core.StartLoop(); }
  static void ShutDown(ComponentCore& core) { core.ShutDown(); }
};
}  // namespace detail

}  // namespace cv::component
