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

using Strand = asio::strand<asio::io_context::executor_type>;

// Positions of the changes: added and updated in next, removed in previous, each in the order
// of its walk.
struct NodeChangePositions {
  std::vector<std::size_t> added;
  std::vector<std::size_t> removed;
  std::vector<std::size_t> updated;
};

NodeChangePositions ChangePositions(const runshared::Nodes& previous,
                                    const runshared::Nodes& next) {
  std::unordered_map<std::string_view, std::size_t> before(previous.size());
  for (std::size_t i = 0; i < previous.size(); ++i) before.emplace(previous[i].serial, i);
  std::vector<bool> kept(previous.size());
  NodeChangePositions changes;
  for (std::size_t i = 0; i < next.size(); ++i) {
    auto it = before.find(next[i].serial);
    if (it == before.end()) {
      changes.added.push_back(i);
      continue;
    }
    kept[it->second] = true;
    if (!previous[it->second].EqualNotificationContent(next[i])) changes.updated.push_back(i);
  }
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (!kept[i]) changes.removed.push_back(i);
  }
  return changes;
}

// The list views of the nodes at positions.
runshared::Nodes ViewsAt(const runshared::Nodes& nodes, const std::vector<std::size_t>& positions) {
  runshared::Nodes views;
  views.reserve(positions.size());
  for (std::size_t i : positions) views.push_back(nodes[i].ListView());
  return views;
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
    for (bool first = true;; first = false) {
      if (!co_await AwaitChange()) co_return;
      runshared::NodeLifecycleSnapshot snapshot = service_->Snapshot();
      std::vector<events::Event> pass;
      if (first) {
        pass.push_back(NodesEvent(kEventNodesUpdated, runshared::ListView(snapshot.nodes)));
      } else {
        pass = NodeListChangeEvents(previous, snapshot.nodes);
      }
      for (events::Event& event : pass) {
        if (!co_await Send(std::move(event))) co_return;
      }
      previous = std::move(snapshot.nodes);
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
  const NodeChangePositions changes = ChangePositions(previous, next);
  const auto records = [](const runshared::Nodes& nodes, const std::vector<std::size_t>& at) {
    runshared::Nodes picked;
    picked.reserve(at.size());
    for (std::size_t i : at) picked.push_back(nodes[i]);
    return picked;
  };
  return {records(next, changes.added), records(previous, changes.removed),
          records(next, changes.updated)};
}

std::vector<events::Event> NodeListChangeEvents(const runshared::Nodes& previous,
                                                const runshared::Nodes& next) {
  const NodeChangePositions changes = ChangePositions(previous, next);
  std::vector<events::Event> pass;
  if (!changes.added.empty()) {
    pass.push_back(NodesEvent(kEventNodesAdded, ViewsAt(next, changes.added)));
  }
  if (!changes.removed.empty()) {
    pass.push_back(NodesEvent(kEventNodesRemoved, ViewsAt(previous, changes.removed)));
  }
  if (!changes.updated.empty()) {
    pass.push_back(NodesEvent(kEventNodesUpdated, ViewsAt(next, changes.updated)));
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
