// Node list events over a fake node lifecycle service, the subscriptions' coroutines running on
// the executor.
#include "pkg/runtime/node_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/executor.h"
#include "base/json.h"
#include "pkg/runtime/runtime_testing.h"
#include "tests/testsupport/threads.h"

namespace cv::runtime {
namespace {

using testing::FakeRegistry;
using testing::FakeUplink;
using testing::Gate;
using testing::RuntimeFixture;

namespace rs = runshared;

// How long a test waits for what must come; it fails instead of hanging.
constexpr auto kLimit = std::chrono::seconds(120);

// The service's subscription side: every Set notifies every subscriber (coalescing in a queue
// of one); Snapshot passes a gate the test may close and counts its calls.
class FakeNodeService final : public rs::NodeLifecycleService {
 public:
  void Set(rs::Nodes nodes, std::vector<std::string> required = {}) {
    std::lock_guard lock(mu_);
    snapshot_.nodes = std::move(nodes);
    snapshot_.required_peer_ids = std::move(required);
    ++snapshot_.generation;
    for (auto& [id, queue] : subscribers_) queue->TrySend({});
  }
  // Closes every subscriber's queue, as the service does when its component cleans up.
  void Close() {
    std::lock_guard lock(mu_);
    for (auto& [id, queue] : subscribers_) queue->Close();
    subscribers_.clear();
  }
  // Blocks until Snapshot has been called n times in all.
  void AwaitSnapshots(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, kLimit, [&] { return snapshots_ >= n; }));
  }
  int Snapshots() {
    std::lock_guard lock(mu_);
    return snapshots_;
  }
  int Unsubscribes() {
    std::lock_guard lock(mu_);
    return unsubscribes_;
  }
  std::size_t Subscribers() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

  rs::NodeLifecycleSnapshot Snapshot() override {
    gate.Pass();
    std::lock_guard lock(mu_);
    ++snapshots_;
    changed_.notify_all();
    return snapshot_;
  }
  std::pair<rs::NodeLifecycleSubscriberID, base::ChanPtr<rs::NodeLifecycleChanged>> Subscribe(
      bool initial) override {
    std::lock_guard lock(mu_);
    auto queue = base::MakeChan<rs::NodeLifecycleChanged>(1);
    if (initial) queue->TrySend({});
    subscribers_[++last_id_] = queue;
    return {last_id_, queue};
  }
  void Unsubscribe(rs::NodeLifecycleSubscriberID id) override {
    std::lock_guard lock(mu_);
    ++unsubscribes_;
    if (auto it = subscribers_.find(id); it != subscribers_.end()) {
      it->second->Close();
      subscribers_.erase(it);
    }
  }
  std::pair<rs::Node, bool> Get(const std::string&) override { return {}; }
  base::Result<rs::Node> ReplaceSelectedTargets(
      const std::string&, const std::vector<connectivity::TargetID>&) override {
    return rs::Node{};
  }
  std::tuple<msg::NullableList<rs::Node>, rs::Page, std::string> Search(
      const rs::NodeLifecycleQuery&) override {
    return {};
  }
  base::Result<rs::Node> UpdateFavorite(const std::string&, bool) override { return rs::Node{}; }

  Gate gate;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  rs::NodeLifecycleSnapshot snapshot_;
  std::map<rs::NodeLifecycleSubscriberID, base::ChanPtr<rs::NodeLifecycleChanged>> subscribers_;
  rs::NodeLifecycleSubscriberID last_id_ = 0;
  int snapshots_ = 0;
  int unsubscribes_ = 0;
};

// A node with a forwarded target, which the list view turns into a reference.
rs::Node MakeNode(const std::string& serial, const std::string& link_status = "up") {
  rs::Node node;
  node.serial = serial;
  node.name = "Node " + serial;
  node.link_status = link_status;
  rs::NodeConnectivityTarget target;
  target.id = "T-" + serial;
  target.name = "Net " + serial;
  target.destination.type = "net";
  target.destination.id = "net-" + serial;
  node.connectivity = rs::NodeConnectivity{{}, {}, {target}};
  return node;
}

// One event as "type serial serial ...", its payload checked to be the list views.
std::string Describe(const events::Event& event) {
  EXPECT_TRUE(event.subject.empty());
  EXPECT_TRUE(event.timestamp.IsZero());
  std::string text = event.type;
  const auto* payload = dynamic_cast<const NodesPayload*>(event.payload.get());
  if (payload == nullptr) return text + " <no nodes payload>";
  for (const rs::Node& node : payload->nodes) {
    // Every test node has one target: its view keeps a reference, not the target.
    EXPECT_TRUE(node.connectivity && node.connectivity->targets.empty() &&
                node.connectivity->target_refs.size() == 1)
        << node.serial << " is not a list view";
    text += " " + node.serial;
  }
  return text;
}

// The next event, or nullopt once the queue is closed; fails when neither came in time.
std::optional<events::Event> Next(const base::ChanPtr<events::Event>& events) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLimit);
  base::Result<events::Event> event = events->Recv(ctx);
  cancel();
  if (event.ok()) return std::move(*event);
  EXPECT_EQ(event.error(), base::ErrChanClosed) << "no event came";
  return std::nullopt;
}

std::string NextText(const base::ChanPtr<events::Event>& events) {
  std::optional<events::Event> event = Next(events);
  return event ? Describe(*event) : "closed";
}

class NodeEventsTest : public ::testing::Test {
 protected:
  void TearDown() override { service_->gate.Open(); }

  std::shared_ptr<FakeNodeService> service_ = std::make_shared<FakeNodeService>();
};

TEST_F(NodeEventsTest, TheFirstEventIsTheWholeList) {
  struct Case {
    std::string name;
    rs::Nodes nodes;
    std::string want;
    std::string want_json;
  };
  const Case cases[] = {
      {"no nodes", {}, "nodes.updated", "[]"},
      {"two nodes", {MakeNode("b"), MakeNode("a")}, "nodes.updated b a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set(c.nodes);
    NodeEventSubscription sub = SubscribeNodeLifecycleEvents(base::Background(), service_);
    std::optional<events::Event> first = Next(sub.events);
    ASSERT_TRUE(first);
    EXPECT_EQ(Describe(*first), c.want);
    if (!c.want_json.empty()) {
      EXPECT_EQ(first->payload->ToJson().dump(), c.want_json);
    }
    sub.cancel();
    EXPECT_EQ(NextText(sub.events), "closed");
  }
}

TEST_F(NodeEventsTest, EachPassReportsWhatChangedSinceTheLastOne) {
  const auto moved = [](rs::Nodes nodes) {
    std::swap(nodes[0], nodes[1]);
    return nodes;
  };
  const auto with = [](rs::Nodes nodes, const std::function<void(rs::Nodes&)>& change) {
    change(nodes);
    return nodes;
  };
  const rs::Nodes base = {MakeNode("a"), MakeNode("b"), MakeNode("c")};
  struct Case {
    std::string name;
    rs::Nodes next;
    std::vector<std::string> required;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"added, removed, updated in that order",
       {MakeNode("d"), MakeNode("b"), MakeNode("c", "down"), MakeNode("e")},
       {},
       {"nodes.added d e", "nodes.removed a", "nodes.updated c"}},
      {"only latency", with(base, [](rs::Nodes& n) { n[1].latency = 12.5; }), {}, {}},
      {"only throughput",
       with(base,
            [](rs::Nodes& n) {
              n[2].throughput = msg::Throughput{1, 2};
            }),
       {},
       {}},
      {"only the required peer ids", base, {"a", "b"}, {}},
      {"a moved node", moved(base), {}, {}},
      {"a connectivity detail the list view does not show",
       with(base, [](rs::Nodes& n) { n[0].connectivity->targets[0].destination.id = "elsewhere"; }),
       {},
       {"nodes.updated a"}},
      {"a link transition",
       with(base,
            [](rs::Nodes& n) {
              n[1].link_transition = rs::LinkTransition{"activating", {}, "nodeSelected"};
            }),
       {},
       {"nodes.updated b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->Set(base);
    NodeEventSubscription sub = SubscribeNodeLifecycleEvents(base::Background(), service_);
    EXPECT_EQ(NextText(sub.events), "nodes.updated a b c");
    const int snapshots = service_->Snapshots();
    service_->Set(c.next, c.required);
    // A marker change once the task looked: whatever the pass sent comes before the marker's
    // event.
    service_->AwaitSnapshots(snapshots + 1);
    rs::Nodes marked = c.next;
    marked.push_back(MakeNode("marker"));
    service_->Set(marked, c.required);
    std::vector<std::string> got;
    for (;;) {
      const std::string text = NextText(sub.events);
      if (text == "nodes.added marker" || text == "closed") break;
      got.push_back(text);
    }
    EXPECT_EQ(got, c.want);
    sub.cancel();
  }
}

TEST_F(NodeEventsTest, ChangesBeforeTheTaskLooksFoldIntoOneComparison) {
  service_->Set({MakeNode("a"), MakeNode("b")});
  NodeEventSubscription sub = SubscribeNodeLifecycleEvents(base::Background(), service_);
  EXPECT_EQ(NextText(sub.events), "nodes.updated a b");
  // The task wakes for the first change and is held at its look; two more changes meanwhile.
  service_->gate.Close();
  service_->Set({MakeNode("a", "down"), MakeNode("b")});
  ASSERT_TRUE(service_->gate.WaitEntered());
  service_->Set({MakeNode("a", "broken"), MakeNode("b"), MakeNode("c")});
  rs::Nodes last = {MakeNode("a", "broken"), MakeNode("b", "down"), MakeNode("c")};
  service_->Set(last);
  service_->gate.Open();
  EXPECT_EQ(NextText(sub.events), "nodes.added c");
  EXPECT_EQ(NextText(sub.events), "nodes.updated a b");
  // The notice left pending finds nothing new: the marker's event is the next one.
  last.push_back(MakeNode("marker"));
  service_->Set(last);
  EXPECT_EQ(NextText(sub.events), "nodes.added marker");
  sub.cancel();
}

// Unread, the first event and fifteen added nodes fill the queue; the task has looked at the
// sixteenth and waits to send it. Returns the list it looked at.
rs::Nodes FillQueue(FakeNodeService& service) {
  rs::Nodes nodes;
  for (int i = 0; i < 16; ++i) {
    service.AwaitSnapshots(i + 1);
    nodes.push_back(MakeNode("n" + std::to_string(i)));
    service.Set(nodes);
  }
  service.AwaitSnapshots(17);
  return nodes;
}

TEST_F(NodeEventsTest, ASlowSubscriberHoldsTheTaskBackAndLosesNothing) {
  service_->Set({});
  NodeEventSubscription sub = SubscribeNodeLifecycleEvents(base::Background(), service_);
  rs::Nodes nodes = FillQueue(*service_);
  // Two changes while the task waits fold into its next comparison.
  nodes.push_back(MakeNode("n16"));
  service_->Set(nodes);
  nodes.push_back(MakeNode("n17"));
  service_->Set(nodes);
  EXPECT_EQ(NextText(sub.events), "nodes.updated");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(NextText(sub.events), "nodes.added n" + std::to_string(i));
  EXPECT_EQ(NextText(sub.events), "nodes.added n15");
  EXPECT_EQ(NextText(sub.events), "nodes.added n16 n17");
  sub.cancel();
  EXPECT_EQ(NextText(sub.events), "closed");
}

TEST_F(NodeEventsTest, StopWhileTheTaskWaitsToSendEndsItAndDropsTheRest) {
  service_->Set({});
  NodeEventSubscription sub = SubscribeNodeLifecycleEvents(base::Background(), service_);
  FillQueue(*service_);
  sub.cancel();
  sub.cancel();  // harmless
  std::vector<std::string> got;
  while (std::optional<events::Event> event = Next(sub.events)) got.push_back(Describe(*event));
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), "nodes.updated");
  EXPECT_EQ(got.back(), "nodes.added n14");
  EXPECT_EQ(service_->Unsubscribes(), 1);
  EXPECT_EQ(service_->Subscribers(), 0u);
  // Nothing is sent after the close.
  service_->Set({MakeNode("late")});
  EXPECT_TRUE(sub.events->Closed());
  EXPECT_EQ(sub.events->Size(), 0u);
}

TEST_F(NodeEventsTest, TheSubscriptionEndsWithTheServiceOrTheRequest) {
  struct Case {
    std::string name;
    bool by_service;  // else by the end of the request context
  };
  for (const Case& c : {Case{"service closes", true}, Case{"request ends", false}}) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeNodeService>();
    service_->Set({MakeNode("a")});
    auto [ctx, end_request] = base::WithCancel(base::Background());
    std::vector<NodeEventSubscription> subs;
    for (int i = 0; i < 3; ++i) subs.push_back(SubscribeNodeLifecycleEvents(ctx, service_));
    for (NodeEventSubscription& sub : subs) EXPECT_EQ(NextText(sub.events), "nodes.updated a");
    if (c.by_service) {
      service_->Close();
    } else {
      end_request();
    }
    for (NodeEventSubscription& sub : subs) EXPECT_EQ(NextText(sub.events), "closed");
    EXPECT_EQ(service_->Subscribers(), 0u);
    EXPECT_EQ(service_->Unsubscribes(), 3);
    for (NodeEventSubscription& sub : subs) sub.cancel();
    EXPECT_EQ(service_->Unsubscribes(), 3);
    end_request();
  }
}

TEST_F(NodeEventsTest, UnreadSubscriptionsHoldNoThreads) {
  service_->Set({MakeNode("a")});
  base::Executor::Get();  // its pool counts as there before
  const int before = testsupport::ThreadCount();
  std::vector<NodeEventSubscription> subs;
  for (int i = 0; i < 1000; ++i) {
    subs.push_back(SubscribeNodeLifecycleEvents(base::Background(), service_));
  }
  for (int change = 0; change < 20; ++change) {
    service_->Set({MakeNode("a", change % 2 == 0 ? "down" : "up")});
  }
  // The subscriptions have looked at least 1,000 times in all; none is read.
  service_->AwaitSnapshots(1000);
  EXPECT_LE(testsupport::ThreadCount(), before + 32);
  for (NodeEventSubscription& sub : subs) sub.cancel();
  for (NodeEventSubscription& sub : subs) {
    while (Next(sub.events)) {
    }
  }
  EXPECT_EQ(service_->Subscribers(), 0u);
}

TEST(DiffNodesTest, ComparesBySerialInTheOrderOfEachWalk) {
  const rs::Nodes previous = {MakeNode("a"), MakeNode("b"), MakeNode("c"), MakeNode("d")};
  rs::Node renamed = MakeNode("c");
  renamed.name = "Renamed";
  const rs::Nodes next = {MakeNode("e"), MakeNode("d"), renamed, MakeNode("b"), MakeNode("f")};
  const NodeDiff diff = DiffNodes(previous, next);
  const auto serials = [](const rs::Nodes& nodes) {
    std::vector<std::string> s;
    for (const rs::Node& n : nodes) s.push_back(n.serial);
    return s;
  };
  EXPECT_EQ(serials(diff.added), (std::vector<std::string>{"e", "f"}));
  EXPECT_EQ(serials(diff.removed), (std::vector<std::string>{"a"}));
  ASSERT_EQ(diff.updated.size(), 1u);
  EXPECT_EQ(diff.updated[0], renamed);  // the full next record, targets included
}

// A runtime made without a stream of its own serves SubscribeEvents with these events.
class NodeEventsRuntimeTest : public RuntimeFixture {};

TEST_F(NodeEventsRuntimeTest, TheRuntimeStreamsTheNodeListByDefault) {
  RuntimeOptions options;
  options.registry = std::make_shared<FakeRegistry>(log_);
  options.clock = clock_;
  options.uplink_factory = [this](const std::string& url, std::shared_ptr<rs::Context>,
                                  logging::Logger) {
    return std::make_shared<FakeUplink>(log_, url);
  };
  std::unique_ptr<Runtime> runtime = New(context_, std::move(options));
  auto service = std::make_shared<FakeNodeService>();
  service->Set({MakeNode("a")});
  context_->node_lifecycle.Fill(service);
  NodeEventSubscription sub = runtime->SubscribeEvents(base::Background());
  std::optional<events::Event> first = Next(sub.events);
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "nodes.updated a");
  sub.cancel();
  EXPECT_FALSE(Next(sub.events));
  EXPECT_TRUE(context_->node_lifecycle.ClearIfMine(service));
}

}  // namespace
}  // namespace cv::runtime
