#include "pkg/runtime/api.h"
#include "pkg/filestore/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::RuntimeFixture;

using std::chrono::milliseconds;
using std::chrono::seconds;

class ApiTest : public RuntimeFixture {};

TEST_F(ApiTest, ActivateWhileUnregisteredReturnsAtOnceAndActivatesAfterTheWelcome) {
  ASSERT_FALSE(runtime_->Start());
  EXPECT_FALSE(runtime_->Activate(base::Background()));  // no poll, no clock
  peer_->Settle();
  EXPECT_EQ(peer_->State(), kStateUnregistered);
  Register("org-1");
  EXPECT_EQ(peer_->State(), kStateUp);
  base::Result<runshared::ConnectionInfo> connection =
      runtime_->GetConnectionInfo(base::Background());
  ASSERT_TRUE(connection.ok());
  EXPECT_TRUE(connection->is_up);
}

TEST_F(ApiTest, ActivateFailsWithTheRuntimesErrorText) {
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  registry_->start_error = base::Error::New("boom");
  base::Error err = Drive([&] { return runtime_->Activate(base::Background()); });
  EXPECT_EQ(err.Message(), "error starting components: boom");
  // Up after a retry; and a registered runtime that is up returns after the first look.
  registry_->start_error = {};
  err = Drive([&] { return runtime_->Activate(base::Background()); });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(runtime_->Activate(base::Background()));
}

// The runtime still shows the first attempt's error until the state machine takes the retry's
// "Up Request"; the retry waits for its own outcome. Events queued ahead hold the request back
// while the retry looks.
TEST_F(ApiTest, ARetryAfterAFailedStartEndsWithItsOwnOutcome) {
  struct Case {
    std::string name;
    base::Error retry_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"retry fails", base::Error::New("bang"), "error starting components: bang"},
      {"retry succeeds", {}, ""},  // last: the runtime is up
  };
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->start_error = base::Error::New("boom");
    base::Error err = Drive([&] { return runtime_->Activate(base::Background()); });
    ASSERT_EQ(err.Message(), "error starting components: boom");
    registry_->start_error = c.retry_error;
    peer_->RunOnLoop([&] {
      for (int i = 0; i < 100000; ++i) {
        peer_->Post(std::make_shared<SilentEvent>(kEventStartRequest));  // ignored
      }
    });
    // The retry polls until the machine has worked through them: more than the default
    // deadline's 300 polls.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
    err = Drive([&] { return runtime_->Activate(ctx); });
    cancel();
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(ApiTest, DefaultDeadlinesRunOnTheClockAndACallersDeadlineAppliesAsGiven) {
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  // Unregistered, the runtime would only remember the activation: no start would come.
  ASSERT_EQ(peer_->State(), kStateRegistered);
  registry_->gates["StartComponents"].Close();
  std::atomic<bool> returned{false};
  base::Error err;
  std::jthread caller([&] {
    err = runtime_->Activate(base::Background());
    returned = true;
  });
  ASSERT_TRUE(registry_->gates["StartComponents"].WaitEntered());  // the loop is busy from now on
  clock_->Advance(milliseconds(29900));
  EXPECT_FALSE(returned);
  clock_->Advance(milliseconds(100));
  caller.join();
  EXPECT_EQ(err, base::DeadlineExceeded);

  // A caller's own deadline of 1 s ends the wait though the clock stands still.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(1));
  EXPECT_EQ(runtime_->Deactivate(ctx), base::DeadlineExceeded);
  cancel();
  registry_->gates["StartComponents"].Open();
}

TEST_F(ApiTest, EveryMethodOfAnEndedRuntimeReturnsAtOnce) {
  ASSERT_FALSE(runtime_->Start());
  runtime_->Stop();
  runtime_->WaitStopped();
  // Without deadline: each would wait for ever on a queue nobody serves.
  const base::Context forever = base::Background();
  EXPECT_EQ(runtime_->Unregister(forever), base::ErrChanClosed);
  EXPECT_EQ(runtime_->Activate(forever), base::ErrChanClosed);
  EXPECT_EQ(runtime_->Deactivate(forever), base::ErrChanClosed);
  EXPECT_EQ(runtime_->ForgetRegistration(forever), base::ErrChanClosed);
  EXPECT_EQ(runtime_->ResumeRegistration(forever), base::ErrChanClosed);
  EXPECT_EQ(runtime_->GetRuntimeInfo(forever).error(), base::ErrChanClosed);
  EXPECT_EQ(runtime_->GetRuntimeStats(forever).error(), base::ErrChanClosed);
  EXPECT_EQ(runtime_->GetRegistrationInfo(forever).error(), base::ErrChanClosed);
  EXPECT_EQ(runtime_->GetConnectionInfo(forever).error(), base::ErrChanClosed);
  EXPECT_EQ(runtime_->GetUplinkInfo(forever).error(), base::ErrChanClosed);
  runtime_->Stop();  // ended: returns at once
}

TEST_F(ApiTest, UnregisterHandsOverWithoutDeadlineAndWaitsForTheUnregistration) {
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  GoUp();
  base::Error err = Drive([&] { return runtime_->Unregister(base::Background()); },
                          [&] {
                            while (log_.Take().empty()) std::this_thread::yield();
                            Notify(uplink::NotificationUnregistered{1});
                          });
  EXPECT_FALSE(err);
  EXPECT_EQ(peer_->State(), kStateUnregistered);
}

// The controller still welcomes a node whose registration was forgotten locally: that welcome
// is not taken up until a "Wait" or another organisation's welcome.
TEST_F(ApiTest, ForgottenRegistrationIsNotResumedByTheSameOrganization) {
  ASSERT_FALSE(runtime_->Start());
  const std::string mark = context_->paths.state_dir + "/forgotten-registration.json";
  const std::string refusal =
      "Registration with organization \"org-1\" was forgotten on this node; not resuming it";
  auto forget = [&] {
    Register("org-1");
    ASSERT_EQ(peer_->State(), kStateRegistered);
    base::Error err = Drive([&] { return runtime_->ForgetRegistration(base::Background()); });
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(peer_->State(), kStateUnregistered);
    EXPECT_EQ(filestore::ReadTextFileOrDefault(mark, ""), "{\n  \"organizationId\": \"org-1\"\n}");
  };
  forget();
  Register("org-1");
  EXPECT_EQ(peer_->State(), kStateUnregistered);
  EXPECT_TRUE(filestore::FileExists(mark));
  EXPECT_NE(capture_.Console().find(refusal), std::string::npos);

  Notify(uplink::NotificationUnregistered{1});  // "Wait"
  EXPECT_FALSE(filestore::FileExists(mark));
  forget();
  Register("org-2");
  EXPECT_EQ(peer_->State(), kStateRegistered);
  EXPECT_FALSE(filestore::FileExists(mark));
}

// While the mark holds the node waits for its user; the user's join removes the mark and takes
// up the controller's welcome, which a new registration check brings again.
TEST_F(ApiTest, AJoinTakesUpTheWelcomeOfAForgottenRegistration) {
  ASSERT_FALSE(runtime_->Start());
  const std::string mark = context_->paths.state_dir + "/forgotten-registration.json";
  Register("org-1");
  ASSERT_FALSE(Drive([&] { return runtime_->ForgetRegistration(base::Background()); }));
  ASSERT_EQ(peer_->State(), kStateUnregistered);
  base::Result<runshared::RuntimeInfo> info = runtime_->GetRuntimeInfo(base::Background());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, runshared::kRuntimeStatusUnregistered);

  log_.Take();
  ASSERT_FALSE(runtime_->ResumeRegistration(base::Background()));
  EXPECT_FALSE(filestore::FileExists(mark));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"uplink Stop Rejoining on user request",
                                                   "SetControllerTransportState 0 Disconnected",
                                                   "uplink Start registrationCheck"}));
  Register("org-1");
  EXPECT_EQ(peer_->State(), kStateRegistered);
  EXPECT_TRUE(context_->registration().IsRegistered());

  // Without a mark a join changes nothing.
  ASSERT_FALSE(runtime_->ResumeRegistration(base::Background()));
  EXPECT_EQ(log_.Take(), std::vector<std::string>{});
}

// The mark is written by the step that resets the registration, and only when it does.
TEST_F(ApiTest, AForgottenRegistrationIsMarkedOnlyWithItsReset) {
  ASSERT_FALSE(runtime_->Start());
  const std::string mark = context_->paths.state_dir + "/forgotten-registration.json";
  Register("org-1");
  log_.Take();
  // A mark that cannot be written: nothing is reset.
  std::filesystem::create_directories(mark + "/in-the-way");
  base::Error err = Drive([&] { return runtime_->ForgetRegistration(base::Background()); });
  EXPECT_TRUE(err.Message().starts_with("recording forgotten registration: ")) << err.Message();
  EXPECT_EQ(peer_->State(), kStateRegistered);
  EXPECT_TRUE(context_->registration().IsRegistered());
  EXPECT_EQ(log_.Take(), std::vector<std::string>{});
  std::filesystem::remove_all(mark);

  // A runtime that has ended resets nothing, so it marks nothing.
  runtime_->Stop();
  runtime_->WaitStopped();
  EXPECT_EQ(runtime_->ForgetRegistration(base::Background()), base::ErrChanClosed);
  EXPECT_FALSE(filestore::FileExists(mark));
}

// A node lifecycle service that answers from a fixed snapshot.
class FixedNodes final : public runshared::NodeLifecycleService {
 public:
  explicit FixedNodes(runshared::NodeLifecycleSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  std::pair<runshared::Node, bool> Get(const std::string& serial) override {
    for (const runshared::Node& node : snapshot_.nodes) {
      if (node.serial == serial) return {node, true};
    }
    return {{}, false};
  }
  base::Result<runshared::Node> ReplaceSelectedTargets(
      const std::string&, const std::vector<connectivity::TargetID>&) override {
    return runshared::Node{};
  }
  std::tuple<msg::NullableList<runshared::Node>, runshared::Page, std::string> Search(
      const runshared::NodeLifecycleQuery&) override {
    return {snapshot_.nodes, {}, "etag"};
  }
  runshared::NodeLifecycleSnapshot Snapshot() override { return snapshot_; }
  std::pair<runshared::NodeLifecycleSubscriberID, base::ChanPtr<runshared::NodeLifecycleChanged>>
  Subscribe(bool) override {
    return {1, base::MakeChan<runshared::NodeLifecycleChanged>(1)};
  }
  void Unsubscribe(runshared::NodeLifecycleSubscriberID) override {}
  base::Result<runshared::Node> UpdateFavorite(const std::string&, bool) override {
    return runshared::Node{};
  }

 private:
  runshared::NodeLifecycleSnapshot snapshot_;
};

runshared::Node Peer(std::string serial, std::string link, std::string effective,
                     std::optional<msg::Throughput> throughput = std::nullopt) {
  runshared::Node node;
  node.serial = std::move(serial);
  node.link_status = std::move(link);
  node.effective_link_status = std::move(effective);
  node.throughput = throughput;
  return node;
}

TEST_F(ApiTest, RuntimeStatsCountThePeersOnlyWhileUp) {
  runshared::NodeLifecycleSnapshot snapshot;
  runshared::Node self = Peer("node-rt", "up", "up", msg::Throughput{7, 7});
  self.is_self = true;
  snapshot.nodes = {self, Peer("A", "up", "up", msg::Throughput{100, 50}),
                    Peer("B", "down", "offline"), Peer("C", "up", "up")};
  snapshot.required_peer_ids = {"A", "B"};
  context_->node_lifecycle.Fill(std::make_shared<FixedNodes>(snapshot));
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  base::Result<runshared::AgentStats> down = runtime_->GetRuntimeStats(base::Background());
  ASSERT_TRUE(down.ok());
  EXPECT_EQ(*down, runshared::AgentStats{});
  GoUp();
  base::Result<runshared::AgentStats> up = runtime_->GetRuntimeStats(base::Background());
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(*up, (runshared::AgentStats{2, 3, 2, 1, {100, 50, 150}}));
}

TEST_F(ApiTest, NodeQueriesNameTheMissingSerialAndNeedTheService) {
  EXPECT_EQ(runtime_->GetNode(base::Background(), "x").error(),
            runshared::ErrNodeLifecycleServiceUnavailable);
  EXPECT_EQ(runtime_->GetAllNodes(base::Background()).error(),
            runshared::ErrNodeLifecycleServiceUnavailable);
  context_->node_lifecycle.Fill(std::make_shared<FixedNodes>(runshared::NodeLifecycleSnapshot{}));
  base::Result<runshared::Node> missing = runtime_->GetNode(base::Background(), "node-9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "node lifecycle entry not found: node-9");
  EXPECT_TRUE(base::Is(missing.error(), runshared::ErrNodeLifecycleEntryNotFound));
  EXPECT_EQ(runtime_->GetThisNode(base::Background()).error().Message(),
            "node lifecycle entry not found: node-rt");
  // Networks without their service: changes fail, queries are empty.
  EXPECT_EQ(runtime_->AttachNetwork(base::Background(), "eth0", "lan", "", "user").Message(),
            "network service unavailable");
  EXPECT_EQ(runtime_->DetachNetwork(base::Background(), "n1").Message(),
            "network service unavailable");
  EXPECT_TRUE(runtime_->GetAttachedNetworks(base::Background()).empty());
  base::Result<runshared::IdentityInfo> identity = runtime_->GetIdentityInfo(base::Background());
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, (runshared::IdentityInfo{"node-rt", "corva", "ob-test", "m1"}));
}

}  // namespace
}  // namespace cv::runtime
