// The node lifecycle machine, driven on the test's thread with manual timers.
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"

namespace cv::runshared {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimerSource;

class FakeHost : public NodeLifecycleMachineHost, public std::enable_shared_from_this<FakeHost> {
 public:
  base::Duration NodeTransitionTimeout() const override { return 10s; }
  base::Duration NodeTimeoutDisplayDuration() const override { return 3s; }
  base::Duration NodeConfigurationGraceDuration() const override { return 2s; }
  base::Time NowUTC() const override { return timers.Now().UTC(); }
  void WithLifecycleLock(const std::function<void()>& fn) override {
    std::lock_guard lock(mu);
    fn();
  }
  void PersistNodeStateLocked(const Node&, const Node& after) override {
    persisted.push_back(after);
  }
  void PublishUpdatedNode(const Node&, const Node& after) override { published.push_back(after); }
  std::shared_ptr<NodeTimer> StartNodeTimer(base::Duration d, std::function<void()> fn) override {
    callbacks.push_back(fn);
    return timers.After(d, std::move(fn));
  }
  std::weak_ptr<NodeLifecycleMachineHost> WeakHost() override { return weak_from_this(); }

  ManualTimerSource timers;
  std::mutex mu;
  std::vector<Node> persisted;
  std::vector<Node> published;
  std::vector<std::function<void()>> callbacks;  // every timer callback ever started
};

struct View {
  std::string link;
  std::string effective;
  bool transition;
  friend bool operator==(const View&, const View&) = default;
};

View ViewOf(const NodeLifecycleMachine& m) {
  return {m.node().link_status, m.node().effective_link_status,
          m.node().link_transition.has_value()};
}

std::ostream& operator<<(std::ostream& out, const View& v) {
  return out << v.link << "/" << v.effective << (v.transition ? " +transition" : "");
}

class NodeLifecycleMachineTest : public ::testing::Test {
 protected:
  std::shared_ptr<NodeLifecycleMachine> Machine(bool expected, bool configured,
                                                bool is_self = false) {
    return NodeLifecycleMachine::New("n1", false, "Node", "node.corva", "100.64.0.2", is_self,
                                     false, "online", expected, configured);
  }
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(NodeLifecycleMachineTest, AnActivationThatTimesOutShowsTimedOutThenBroken) {
  auto m = Machine(true, true);
  const base::Time started = host_->NowUTC();
  m->OnProfileActiveChanged(host_.get(), true);
  EXPECT_EQ(ViewOf(*m), (View{"down", "activating", true}));
  EXPECT_EQ(m->node().link_transition->reason, "profileActivating");
  EXPECT_EQ(m->node().link_transition->started_at, started);
  host_->timers.Advance(10s - 1ns);
  EXPECT_EQ(ViewOf(*m), (View{"down", "activating", true}));
  host_->timers.Advance(1ns);
  EXPECT_EQ(ViewOf(*m), (View{"broken", "timedOut", false}));
  ASSERT_EQ(host_->published.size(), 1u);
  EXPECT_EQ(host_->published[0].effective_link_status, "timedOut");
  host_->timers.Advance(3s - 1ns);
  EXPECT_EQ(ViewOf(*m), (View{"broken", "timedOut", false}));
  host_->timers.Advance(1ns);
  EXPECT_EQ(ViewOf(*m), (View{"broken", "broken", false}));
  EXPECT_EQ(host_->published.size(), 2u);
  EXPECT_EQ(host_->timers.Armed(), 0);
}

TEST_F(NodeLifecycleMachineTest, ADeactivationThatTimesOutShowsUp) {
  auto m = Machine(true, true);
  m->SetInitialObservation(true);
  m->SettleDerivedPhase();
  m->OnProfileActiveChanged(host_.get(), true);
  EXPECT_EQ(ViewOf(*m), (View{"up", "up", false}));
  host_->timers.Advance(1s);
  m->OnProfileActiveChanged(host_.get(), false);
  EXPECT_EQ(ViewOf(*m), (View{"down", "deactivating", true}));
  // Leaving "up" moves the toggle date to now, and the host stores it.
  EXPECT_EQ(m->node().link_toggle_date, host_->NowUTC());
  ASSERT_FALSE(host_->persisted.empty());
  EXPECT_EQ(host_->persisted.back().link_toggle_date, host_->NowUTC());
  host_->timers.Advance(10s);
  EXPECT_EQ(ViewOf(*m), (View{"up", "timedOut", false}));
  host_->timers.Advance(3s);
  EXPECT_EQ(ViewOf(*m), (View{"up", "up", false}));
}

TEST_F(NodeLifecycleMachineTest, ARestrictedNodeSelectedShowsActivatingForTheGracePeriod) {
  auto m = Machine(false, false);
  m->OnProfileActiveChanged(host_.get(), true);
  m->OnResolvedExpectationUpdated(host_.get(), true, false, false, "nodeSelected");
  EXPECT_EQ(ViewOf(*m), (View{"down", "activating", true}));
  host_->timers.Advance(2s - 1ns);
  EXPECT_EQ(ViewOf(*m), (View{"down", "activating", true}));
  host_->timers.Advance(1ns);
  EXPECT_EQ(ViewOf(*m), (View{"down", "restricted", false}));
  EXPECT_EQ(host_->timers.Armed(), 0);

  // Configured in time: it stays activating until the transition times out.
  auto configured = Machine(false, false);
  configured->OnProfileActiveChanged(host_.get(), true);
  configured->OnResolvedExpectationUpdated(host_.get(), true, false, false, "nodeSelected");
  host_->timers.Advance(1s);
  configured->OnResolvedExpectationUpdated(host_.get(), true, true, false, "");
  host_->timers.Advance(5s);
  EXPECT_EQ(ViewOf(*configured), (View{"down", "activating", true}));
  host_->timers.Advance(4s);
  EXPECT_EQ(ViewOf(*configured), (View{"broken", "timedOut", false}));
}

TEST_F(NodeLifecycleMachineTest, RepeatedTriggersKeepStartTimeAndTimer) {
  auto m = Machine(true, true);
  m->OnProfileActiveChanged(host_.get(), true);
  const LinkTransition first = *m->node().link_transition;
  host_->timers.Advance(5s);
  m->OnProfileActiveChanged(host_.get(), true);
  m->OnIdentityUpdated(host_.get(), "Renamed", "renamed.corva", "", "online");
  EXPECT_EQ(*m->node().link_transition, first);
  EXPECT_EQ(host_->callbacks.size(), 1u);
  host_->timers.Advance(5s);  // 10 s after the first trigger
  EXPECT_EQ(ViewOf(*m), (View{"broken", "timedOut", false}));
}

TEST_F(NodeLifecycleMachineTest, StaleFiringsChangeNothing) {
  auto m = Machine(true, true);
  m->OnProfileActiveChanged(host_.get(), true);
  ASSERT_EQ(host_->callbacks.size(), 1u);
  const base::Time at = host_->NowUTC().Add(1s);
  m->OnObservedLinkStatus(host_.get(), {"n1", true, "direct", "192.0.2.1:1", at, 3.5, {1, 2}});
  EXPECT_EQ(ViewOf(*m), (View{"up", "up", false}));
  EXPECT_EQ(m->node().link_toggle_date, at);
  const Node before = m->node();
  host_->callbacks[0]();  // the transition timer of the finished activation
  EXPECT_EQ(m->node(), before);
  EXPECT_TRUE(host_->published.empty());

  // A firing after removal, or after the machine is gone, does nothing either.
  auto removed = Machine(true, true);
  removed->OnProfileActiveChanged(host_.get(), true);
  std::function<void()> late = host_->callbacks.back();
  removed->OnRemoved();
  late();
  EXPECT_EQ(ViewOf(*removed), (View{"down", "activating", true}));
  removed.reset();
  late();
  EXPECT_TRUE(host_->published.empty());
}

TEST_F(NodeLifecycleMachineTest, TheOwnNodeStaysDown) {
  auto m = Machine(true, true, /*is_self=*/true);
  const View down{"down", "down", false};
  EXPECT_EQ(m->node().node_status, "online");
  EXPECT_FALSE(m->OnObservedLinkStatus(host_.get(), {"n1", true, "", "", {}, 0, {}}).changed);
  EXPECT_EQ(ViewOf(*m), down);
  m->OnProfileActiveChanged(host_.get(), true);
  EXPECT_EQ(ViewOf(*m), down);
  m->OnResolvedExpectationUpdated(host_.get(), false, false, false, "nodeSelected");
  m->OnResolvedExpectationUpdated(host_.get(), true, true, false, "nodeSelected");
  EXPECT_EQ(ViewOf(*m), down);
  EXPECT_TRUE(host_->callbacks.empty());
}

TEST_F(NodeLifecycleMachineTest, OfflineDropsTheLinkFactsAndTelemetryAloneIsNoChange) {
  auto m = Machine(true, true);
  m->OnProfileActiveChanged(host_.get(), true);
  m->OnObservedLinkStatus(host_.get(), {"n1", true, "relay", "192.0.2.1:1", {}, 3.5, {1, 2}});
  const NodeChange telemetry =
      m->OnObservedLinkStatus(host_.get(), {"n1", true, "relay", "192.0.2.1:1", {}, 9, {5, 6}});
  EXPECT_FALSE(telemetry.changed);
  m->OnIdentityUpdated(host_.get(), "Node", "node.corva", "", "offline");
  EXPECT_EQ(ViewOf(*m), (View{"down", "offline", false}));
  EXPECT_EQ(m->node().link_type, "");
  EXPECT_EQ(m->node().latency, 0);
  EXPECT_FALSE(m->node().throughput.has_value());
}

}  // namespace
}  // namespace cv::runshared
