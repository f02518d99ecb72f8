#include "pkg/runtime/node_events.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/ready_signal.h"

namespace cv::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kNodeEventCapacity = 16;

using SerialSet = std::unordered_set<std::string_view>;
using Strand = asio::strand<asio::io_context::executor_type>;

SerialSet SerialsOf(const runshared::Nodes& nodes) {
  SerialSet serials(nodes.size());
  for (const runshared::Node& node : nodes) serials.insert(node.serial);
  return serials;
}

// The views whose serial is in serials, in the views' order.
runshared::Nodes PickViews(const runshared::Nodes& views, const SerialSet& serials) {
  runshared::Nodes picked;
  picked.reserve(serials.size());
  for (const runshared::Node& view : views) {
    if (serials.contains(view.serial)) picked.push_back(view);
  }
  return picked;
}

events::Event NodesEvent(std::string_view type, runshared::Nodes views) {
  events::Event event;
  event.type = std::string(type);
  event.payload = std::make_shared<const NodesPayload>(std::move(views));
  return event;
}

// A queue watcher that one coroutine on strand awaits. Notify only posts to the strand, so it
// may be called under a queue's lock; notices that come before the coroutine resumes fold into
// one, after which it looks at its queues again.
class CoroutineWake final : public base::ReadyWatcher,
                            public std::enable_shared_from_this<CoroutineWake> {
 public:
  explicit CoroutineWake(const Strand& strand) : strand_(strand), timer_(strand) {}

  void Notify() override {
    asio::post(strand_, [weak = weak_from_this()] {
      if (std::shared_ptr<CoroutineWake> self = weak.lock()) {
        self->notified_ = true;
        self->timer_.cancel();
      }
    });
  }

  // On the strand: returns once Notify has been called since the previous Wait returned. The
  // timer never expires; only a notice ends its wait.
  asio::awaitable<void> Wait() {
    if (!notified_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    notified_ = false;
  }

 private:
  const Strand strand_;
  asio::steady_timer timer_;
  bool notified_ = false;  // on the strand
};

// One subscription: its queues, its private end signal and the once-guarded stop.
class NodeEventTask {
 public:
  explicit NodeEventTask(std::shared_ptr<runshared::NodeLifecycleService> service)
      : service_(std::move(service)) {
    std::tie(id_, changes_) = service_->Subscribe(true);
    changes_->Watch(wake_);
    events_->WatchRoom(wake_);
  }

  const base::ChanPtr<events::Event>& events() const { return events_; }
  void EndWith(const base::Context& ctx, const std::shared_ptr<NodeEventTask>& self) {
    std::weak_ptr<NodeEventTask> weak = self;
    request_end_ = ctx.OnDone([weak] {
      if (std::shared_ptr<NodeEventTask> task = weak.lock()) task->Stop();
    });
  }

  // Once: ends the private signal, so that a wait to send gives up, then unsubscribes.
  // A caller that comes while another one stops returns once that one has finished.
  void Stop() {
    std::call_once(stopped_, [this] {
      ended_ = true;
      wake_->Notify();
      service_->Unsubscribe(id_);
    });
  }

  // Runs the subscription's coroutine on its strand.
  static void Spawn(std::shared_ptr<NodeEventTask> task) {
    const Strand strand = task->strand_;
    asio::co_spawn(strand, Run(std::move(task)), asio::detached);
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<NodeEventTask> task) {
    co_await task->Serve();
    task->Leave();
  }

  asio::awaitable<void> Serve() {
    runshared::Nodes previous;
    runshared::Nodes previous_views;
    for (bool first = true;; first = false) {
      if (!co_await AwaitChange()) co_return;
      runshared::NodeLifecycleSnapshot snapshot = service_->Snapshot();
      runshared::Nodes views = runshared::ListView(snapshot.nodes);
      std::vector<events::Event> pass;
      if (first) {
        pass.push_back(NodesEvent(kEventNodesUpdated, views));
      } else {
        pass = NodeListChangeEvents(previous, previous_views, snapshot.nodes, views);
      }
      for (events::Event& event : pass) {
        if (!co_await Send(std::move(event))) co_return;
      }
      previous = std::move(snapshot.nodes);
      previous_views = std::move(views);
    }
  }

  // True once a change is noticed; false once the subscription ends.
  asio::awaitable<bool> AwaitChange() {
    for (;;) {
      if (ended_) co_return false;
      if (changes_->TryRecv()) co_return true;
      if (changes_->Closed()) co_return false;
      co_await wake_->Wait();
    }
  }

  // Only this task sends, so room it sees stays until its send; false once the subscription
  // ends first.
  asio::awaitable<bool> Send(events::Event event) {
    for (;;) {
      if (ended_) co_return false;
      if (events_->Size() < events_->Capacity()) co_return events_->TrySend(std::move(event));
      co_await wake_->Wait();
    }
  }

  void Leave() {
    Stop();
    changes_->Unwatch(wake_);
    events_->UnwatchRoom(wake_);
    request_end_.Reset();
    events_->Close();
  }

  const std::shared_ptr<runshared::NodeLifecycleService> service_;
  const Strand strand_ = asio::make_strand(base::Executor::Get().io());
  const std::shared_ptr<CoroutineWake> wake_ = std::make_shared<CoroutineWake>(strand_);
  const base::ChanPtr<events::Event> events_ = base::MakeChan<events::Event>(kNodeEventCapacity);
  runshared::NodeLifecycleSubscriberID id_ = 0;
  base::ChanPtr<runshared::NodeLifecycleChanged> changes_;
  base::DoneRegistration request_end_;
  std::atomic<bool> ended_{false};
  std::once_flag stopped_;
};

}  // namespace

nlohmann::ordered_json NodesPayload::ToJson() const {
  base::Json list = base::Json::array();
  for (const runshared::Node& node : nodes) list.push_back(node);
  return list;
}

NodeDiff DiffNodes(const runshared::Nodes& previous, const runshared::Nodes& next) {
  std::unordered_map<std::string_view, const runshared::Node*> before(previous.size());
  for (const runshared::Node& node : previous) before.emplace(node.serial, &node);
  const SerialSet after = SerialsOf(next);
  NodeDiff diff;
  for (const runshared::Node& node : next) {
    auto it = before.find(node.serial);
    if (it == before.end()) {
      diff.added.push_back(node);
    } else if (!it->second->EqualNotificationContent(node)) {
      diff.updated.push_back(node);
    }
  }
  for (const runshared::Node& node : previous) {
    if (!after.contains(node.serial)) diff.removed.push_back(node);
  }
  return diff;
}

std::vector<events::Event> NodeListChangeEvents(const runshared::Nodes& previous,
                                                const runshared::Nodes& previous_views,
                                                const runshared::Nodes& next,
                                                const runshared::Nodes& next_views) {
  const NodeDiff diff = DiffNodes(previous, next);
  std::vector<events::Event> pass;
  if (!diff.added.empty()) {
    pass.push_back(NodesEvent(kEventNodesAdded, PickViews(next_views, SerialsOf(diff.added))));
  }
  if (!diff.removed.empty()) {
    pass.push_back(
        NodesEvent(kEventNodesRemoved, PickViews(previous_views, SerialsOf(diff.removed))));
  }
  if (!diff.updated.empty()) {
    pass.push_back(NodesEvent(kEventNodesUpdated, PickViews(next_views, SerialsOf(diff.updated))));
  }
  return pass;
}

NodeEventSubscription SubscribeNodeLifecycleEvents(
    const base::Context& ctx, std::shared_ptr<runshared::NodeLifecycleService> nodes) {
  auto task = std::make_shared<NodeEventTask>(std::move(nodes));
  task->EndWith(ctx, task);
  NodeEventTask::Spawn(task);
  return {task->events(), [task] { task->Stop(); }};
}

}  // namespace cv::runtime
