#include "pkg/runtime/status_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/events/events.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::RuntimeFixture;

using std::chrono::seconds;

// A node list whose required peer's link the test sets.
class PeerNodes final : public runshared::NodeLifecycleService {
 public:
  std::pair<runshared::Node, bool> Get(const std::string&) override { return {{}, false}; }
  base::Result<runshared::Node> ReplaceSelectedTargets(
      const std::string&, const std::vector<connectivity::TargetID>&) override {
    return runshared::Node{};
  }
  std::tuple<msg::NullableList<runshared::Node>, runshared::Page, std::string> Search(
      const runshared::NodeLifecycleQuery&) override {
    return {};
  }
  runshared::NodeLifecycleSnapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  std::pair<runshared::NodeLifecycleSubscriberID, base::ChanPtr<runshared::NodeLifecycleChanged>>
  Subscribe(bool) override {
    return {1, base::MakeChan<runshared::NodeLifecycleChanged>(1)};
  }
  void Unsubscribe(runshared::NodeLifecycleSubscriberID) override {}
  base::Result<runshared::Node> UpdateFavorite(const std::string&, bool) override {
    return runshared::Node{};
  }
  // Peers as (serial, effective link), with the required ones.
  void Set(std::vector<std::pair<std::string, std::string>> peers,
           std::vector<std::string> required) {
    std::lock_guard lock(mu_);
    snapshot_ = {};
    for (auto& [serial, link] : peers) {
      runshared::Node node;
      node.serial = serial;
      node.effective_link_status = link;
      snapshot_.nodes.push_back(node);
    }
    snapshot_.required_peer_ids = std::move(required);
  }

 private:
  std::mutex mu_;
  runshared::NodeLifecycleSnapshot snapshot_;
};

class TunnelAt final : public runshared::TunnelService {
 public:
  runshared::TunnelSnapshot GetTunnelSnapshot() const override {
    runshared::TunnelSnapshot snapshot;
    snapshot.state = state;
    return snapshot;
  }
  std::pair<runshared::TunnelSubscriberID, base::ChanPtr<runshared::TunnelChangedEvent>> Subscribe(
      bool) override {
    return {1, base::MakeChan<runshared::TunnelChangedEvent>(1)};
  }
  void Unsubscribe(runshared::TunnelSubscriberID) override {}
  std::string state;
};

class StatusTrackerTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (IsSkipped()) return;
    nodes_ = std::make_shared<PeerNodes>();
    tracker_.emplace(context_, clock_, overlay_);
    std::tie(bus_, unsubscribe_) = events::Subscribe(base::Background(), 64);
  }
  void TearDown() override {
    if (unsubscribe_) unsubscribe_();
    RuntimeFixture::TearDown();
  }
  std::string Word(const std::string& state, const base::Error& err = {}) {
    return tracker_->RuntimeStatusSnapshot(RuntimeFacts{state, &err});
  }
  // Moves the clock and hands the timers' expiries to the tracker, as the loop does.
  void Advance(base::Duration d, const std::string& state) {
    clock_->Advance(d);
    while (auto event = overlay_->TryRecv()) {
      tracker_->HandleOverlayEvent(event->kind, event->generation, RuntimeFacts{state, &none_});
    }
  }
  // This runtime's bus events since the last call, as "type old->new" or "type status".
  std::vector<std::string> Published() {
    std::vector<std::string> seen;
    while (auto event = bus_->TryRecv()) {
      if (auto* p = dynamic_cast<const runshared::EventRuntimeStatusPayload*>(event->payload.get());
          p && p->id == context_->runtime_cfg.id) {
        seen.push_back(event->type + " " + p->old_state + "->" + p->new_state);
      }
      if (auto* p = dynamic_cast<const runshared::EventRuntimeInfoPayload*>(event->payload.get());
          p && p->id == context_->runtime_cfg.id) {
        seen.push_back(event->type + " " + p->info.status + " " + p->info.tunnel_state);
      }
    }
    return seen;
  }

  base::Error none_;
  base::ChanPtr<OverlayEvent> overlay_ = base::MakeChan<OverlayEvent>(kOverlayQueueCapacity);
  std::shared_ptr<PeerNodes> nodes_;
  std::optional<StatusTracker> tracker_;
  base::ChanPtr<events::Event> bus_;
  events::UnsubscribeFunc unsubscribe_;
};

TEST_F(StatusTrackerTest, ARequiredPeerActivatingForTwentySeconds) {
  context_->node_lifecycle.Fill(nodes_);
  nodes_->Set({{"A", "activating"}}, {"A"});
  tracker_->HandleOverlayEvent(OverlayEventKind::kStartActivation, 0,
                               RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Word(kStateRegistered), "Activating");
  EXPECT_EQ(Word(kStateStarting), "Activating");
  EXPECT_EQ(Word(kStateUp), "Activating");
  Advance(seconds(9), kStateUp);
  EXPECT_EQ(Word(kStateUp), "Activating");
  Advance(seconds(1), kStateUp);
  EXPECT_EQ(Word(kStateUp), "Timeout");
  Advance(seconds(2), kStateUp);
  EXPECT_EQ(Word(kStateUp), "Timeout");
  Advance(seconds(1), kStateUp);
  EXPECT_EQ(Word(kStateUp), "Reactivating");
  Advance(seconds(7), kStateUp);
  nodes_->Set({{"A", "up"}}, {"A"});
  EXPECT_EQ(Word(kStateUp), "Up");
}

TEST_F(StatusTrackerTest, StatusWords) {
  struct Case {
    std::string name;
    std::string state;
    std::string uplink;
    bool error;
    std::vector<std::pair<std::string, std::string>> peers;
    std::vector<std::string> required;
    std::string want;
  };
  const Case cases[] = {
      {"unregistered, uplink disconnected",
       kStateUnregistered,
       "Disconnected",
       false,
       {},
       {},
       "Error"},
      {"unregistered, uplink unregistered",
       kStateUnregistered,
       "Unregistered",
       false,
       {},
       {},
       "Unregistered"},
      {"unregistered, uplink connected", kStateUnregistered, "Connected", false, {}, {}, "Unknown"},
      {"registered with an error", kStateRegistered, "", true, {}, {}, "Error"},
      {"up hides the error", kStateUp, "", true, {}, {}, "NoPeers"},
      {"registered", kStateRegistered, "", false, {}, {}, "Down"},
      {"up, peers, none required", kStateUp, "", false, {{"A", "up"}}, {}, "NoSelection"},
      {"up, required offline or restricted",
       kStateUp,
       "",
       false,
       {{"A", "offline"}, {"B", "restricted"}},
       {"A", "B"},
       "Degraded"},
      {"up, required broken",
       kStateUp,
       "",
       false,
       {{"A", "broken"}, {"B", "broken"}},
       {"A", "B"},
       "Broken"},
      {"up, one up one deactivating",
       kStateUp,
       "",
       false,
       {{"A", "up"}, {"B", "deactivating"}},
       {"A", "B"},
       "Reactivating"},
      {"up, one up one broken",
       kStateUp,
       "",
       false,
       {{"A", "up"}, {"B", "broken"}},
       {"A", "B"},
       "Degraded"},
      {"starting", kStateStarting, "", true, {}, {}, "Activating"},
      {"stopping", kStateStopping, "", false, {}, {}, "Deactivating"},
  };
  context_->node_lifecycle.Fill(nodes_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_->SetUplinkState(c.uplink);
    nodes_->Set(c.peers, c.required);
    EXPECT_EQ(Word(c.state, c.error ? base::Error::New("boom") : base::Error()), c.want);
  }
  context_->SetUplinkState("Disconnected");
  const base::Error boom = base::Error::New("boom");
  EXPECT_EQ(tracker_->RuntimeInfoSnapshot(RuntimeFacts{kStateUnregistered, &none_}).error,
            "Controller uplink is Disconnected");
  context_->SetUplinkState("Terminated");
  EXPECT_EQ(tracker_->RuntimeInfoSnapshot(RuntimeFacts{kStateUnregistered, &boom}).error, "boom");
}

TEST_F(StatusTrackerTest, InfoChangedAloneOnTheFirstEvaluationAndOnATunnelChange) {
  auto tunnel = std::make_shared<TunnelAt>();
  tunnel->state = "starting";
  context_->tunnel.Fill(tunnel);
  tracker_->PublishRuntimeInfoIfChanged(RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Published(), (std::vector<std::string>{"runtime.info.changed Down starting"}));
  tracker_->PublishRuntimeInfoIfChanged(RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Published(), std::vector<std::string>{});
  tunnel->state = "up";
  tracker_->PublishRuntimeInfoIfChanged(RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Published(), (std::vector<std::string>{"runtime.info.changed Down up"}));
  tracker_->PublishRuntimeInfoIfChanged(RuntimeFacts{kStateStarting, &none_});
  EXPECT_EQ(Published(), (std::vector<std::string>{"runtime.status.changed Down->Activating",
                                                   "runtime.info.changed Activating up"}));
}

TEST_F(StatusTrackerTest, DeactivationOverlayLastsUntilUpIsLeft) {
  tracker_->HandleOverlayEvent(OverlayEventKind::kStartDeactivation, 0,
                               RuntimeFacts{kStateUp, &none_});
  EXPECT_EQ(Word(kStateUp), "Deactivating");
  tracker_->ClearDeactivationOverlayIfNeeded(kStateUp, kStateStopping);
  EXPECT_EQ(Word(kStateRegistered), "Down");
  // In "Registered" a deactivation clears an activation overlay.
  tracker_->HandleOverlayEvent(OverlayEventKind::kStartActivation, 0,
                               RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Word(kStateRegistered), "Activating");
  tracker_->HandleOverlayEvent(OverlayEventKind::kStartDeactivation, 0,
                               RuntimeFacts{kStateRegistered, &none_});
  EXPECT_EQ(Word(kStateRegistered), "Down");
  EXPECT_EQ(clock_->PendingTimers(), 0);
}

}  // namespace
}  // namespace cv::runtime
