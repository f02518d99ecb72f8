#include "pkg/runtime/state_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/filestore/files.h"
#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::FakeRegistry;
using testing::Gate;
using testing::RuntimeFixture;
using testing::RuntimeTestPeer;

using Calls = std::vector<std::string>;

class StateMachineTest : public RuntimeFixture {
 protected:
  // Brings the runtime to from: "Unregistered" after Start, "Registered" after a welcome,
  // "Up" after an activation.
  void BringTo(const std::string& from) {
    ASSERT_FALSE(runtime_->Start());
    if (from != kStateUnregistered) Register("org-1");
    if (from == kStateUp) GoUp();
    peer_->Settle();
    ASSERT_EQ(peer_->State(), from);
    log_.Take();
    ConsoleLines();
  }
  void Event(const char* type) {
    peer_->Post(std::make_shared<fsm::EventSimple>(type));
    peer_->Settle();
  }
  void StopAndWait() {
    runtime_->Stop();
    runtime_->WaitStopped();
  }
};

struct Row;
struct BlockedRow;

class StateMachineRows : public StateMachineTest {
 public:
  void Run(const Row& row);
  void RunBlocked(const BlockedRow& row);
  void TestBody() override {}
  void DoSetUp() { SetUp(); }
  void DoTearDown() { TearDown(); }
  using StateMachineTest::Event;
  using StateMachineTest::Notify;
  using StateMachineTest::Register;
  using StateMachineTest::StopAndWait;
  using StateMachineTest::Welcome;
  std::shared_ptr<FakeRegistry>& registry() { return registry_; }
  RuntimeTestPeer& peer() { return *peer_; }
  Runtime& runtime() { return *runtime_; }
};

struct Row {
  std::string name;
  std::string from;
  std::function<void(StateMachineRows&)> event;
  std::string want_state;
  Calls want_calls;
  std::string want_error;  // the last error, or the "!!" line's text
};

const Calls kTerminate = {"uplink Stop Terminated by user",
                          "SetControllerTransportState 0 Disconnected", "CleanupComponents"};
const Calls kActivate = {"uplink Stop Reconnecting in full mode",
                         "SetControllerTransportState 0 Disconnected", "StartComponents",
                         "uplink Start full"};

TEST_F(StateMachineTest, EveryRowOfTheTable) {
  if (!runtime_) GTEST_SKIP();
  const Row rows[] = {
      {"Unregistered: stop", kStateUnregistered, [](auto& t) { t.StopAndWait(); }, kStateTerminated,
       kTerminate, ""},
      {"Unregistered: up is remembered",
       kStateUnregistered,
       [](auto& t) { t.Event(kEventUpRequest); },
       kStateUnregistered,
       {},
       ""},
      {"Unregistered: welcome registers",
       kStateUnregistered,
       [](auto& t) { t.Register("org-1"); },
       kStateRegistered,
       {},
       ""},
      {"Unregistered: welcome whose key does not decrypt",
       kStateUnregistered,
       [](auto& t) {
         t.Notify(uplink::NotificationRegistered{1, t.Welcome("org-1", false)});
       },
       kStateUnregistered,
       {},
       "cannot update registration: invalid admin key: "},
      {"Unregistered: up, then the welcome activates", kStateUnregistered,
       [](auto& t) {
         t.Event(kEventUpRequest);
         t.Register("org-1");
       },
       kStateUp, kActivate, ""},
      {"Unregistered: down forgets the remembered up",
       kStateUnregistered,
       [](auto& t) {
         t.Event(kEventUpRequest);
         t.Event(kEventDownRequest);
         t.Register("org-1");
       },
       kStateRegistered,
       {},
       ""},
      {"Unregistered: unregistration ignored",
       kStateUnregistered,
       [](auto& t) { t.Notify(uplink::NotificationUnregistered{1}); },
       kStateUnregistered,
       {},
       ""},
      {"Unregistered: request unhandled",
       kStateUnregistered,
       [](auto& t) {
         t.Notify(uplink::NotificationRequest{1, msg::Request{}});
       },
       kStateUnregistered,
       {},
       "!! unhandled event 'Request (connectionId: 1)' in state 'Unregistered'"},
      {"Registered: stop", kStateRegistered, [](auto& t) { t.StopAndWait(); }, kStateTerminated,
       kTerminate, ""},
      {"Registered: unregister request",
       kStateRegistered,
       [](auto& t) { t.Event(kEventUnregisterRequest); },
       kStateRegistered,
       {"uplink Unregister"},
       ""},
      {"Registered: unregistered",
       kStateRegistered,
       [](auto& t) { t.Notify(uplink::NotificationUnregistered{1}); },
       kStateUnregistered,
       {"ResetAll"},
       ""},
      {"Registered: same organisation",
       kStateRegistered,
       [](auto& t) { t.Register("org-1"); },
       kStateRegistered,
       {},
       ""},
      {"Registered: another organisation",
       kStateRegistered,
       [](auto& t) { t.Register("org-2"); },
       kStateRegistered,
       {"ResetAll"},
       ""},
      {"Registered: another organisation whose key does not decrypt",
       kStateRegistered,
       [](auto& t) {
         t.Notify(uplink::NotificationRegistered{1, t.Welcome("org-2", false)});
       },
       kStateRegistered,
       {},
       "cannot update registration: invalid admin key: "},
      {"Registered: up", kStateRegistered, [](auto& t) { t.Event(kEventUpRequest); }, kStateUp,
       kActivate, ""},
      {"Registered: up whose start fails",
       kStateRegistered,
       [](auto& t) {
         t.registry()->start_error = base::Error::New("starting component WG: boom");
         t.Event(kEventUpRequest);
       },
       kStateRegistered,
       {"uplink Stop Reconnecting in full mode", "SetControllerTransportState 0 Disconnected",
        "StartComponents", "uplink Start registrationCheck"},
       "error starting components: starting component WG: boom"},
      {"Registered: down ignored",
       kStateRegistered,
       [](auto& t) { t.Event(kEventDownRequest); },
       kStateRegistered,
       {},
       ""},
      {"Registered: request unhandled",
       kStateRegistered,
       [](auto& t) {
         t.Notify(uplink::NotificationRequest{1, msg::Request{}});
       },
       kStateRegistered,
       {},
       "!! unhandled event 'Request (connectionId: 1)' in state 'Registered'"},
      {"Up: stop",
       kStateUp,
       [](auto& t) { t.StopAndWait(); },
       kStateTerminated,
       {"uplink Stop Terminated by user", "SetControllerTransportState 0 Disconnected",
        "StopComponents", "CleanupComponents"},
       ""},
      {"Up: down",
       kStateUp,
       [](auto& t) { t.Event(kEventDownRequest); },
       kStateRegistered,
       {"uplink Stop Stopped by user", "SetControllerTransportState 0 Disconnected",
        "StopComponents", "uplink Start registrationCheck"},
       ""},
      {"Up: unregister request",
       kStateUp,
       [](auto& t) { t.Event(kEventUnregisterRequest); },
       kStateUp,
       {"uplink Unregister"},
       ""},
      {"Up: unregistered by the controller",
       kStateUp,
       [](auto& t) { t.Notify(uplink::NotificationUnregistered{3}); },
       kStateUnregistered,
       {"uplink Stop Unregistered on controller", "SetControllerTransportState 0 Disconnected",
        "StopComponents", "ResetAll", "uplink Start registrationCheck"},
       ""},
      {"Up: registration forgotten (connection 0)",
       kStateUp,
       [](auto& t) {
         t.peer().Post(std::make_shared<EventUnregistered>(0));
         t.peer().Settle();
       },
       kStateUnregistered,
       {"uplink Stop Unregistered on controller", "SetControllerTransportState 0 Disconnected",
        "StopComponents", "ResetAll", "uplink Start registrationCheck"},
       ""},
      {"Up: welcome of the same organisation",
       kStateUp,
       [](auto& t) { t.Register("org-1", 5); },
       kStateUp,
       {"GetReportFromAll", "GetStatusFromAll", "uplink SystemReady 5"},
       ""},
      {"Up: welcome of another organisation",
       kStateUp,
       [](auto& t) { t.Register("org-2", 5); },
       kStateUp,
       {"StopComponents", "ResetAll", "StartComponents", "GetReportFromAll", "GetStatusFromAll",
        "uplink SystemReady 5"},
       ""},
      {"Up: another organisation whose key does not decrypt",
       kStateUp,
       [](auto& t) {
         t.Notify(uplink::NotificationRegistered{5, t.Welcome("org-2", false)});
       },
       kStateUp,
       {},
       "cannot update registration: invalid admin key: "},
      {"Up: restart after a new organisation fails",
       kStateUp,
       [](auto& t) {
         t.registry()->start_error = base::Error::New("boom");
         t.Register("org-2", 5);
       },
       kStateUnregistered,
       {"StopComponents", "ResetAll", "StartComponents", "uplink Stop System start failed",
        "SetControllerTransportState 0 Disconnected", "uplink Start registrationCheck"},
       "error starting components: boom"},
      {"Up: request",
       kStateUp,
       [](auto& t) {
         t.Notify(uplink::NotificationRequest{1, msg::Request{}});
       },
       kStateUp,
       {"UpdateAll"},
       ""},
      {"Up: pending report, query and status while the uplink is down",
       kStateUp,
       [](auto& t) {
         t.Event(kEventReportPending);
         t.Event(kEventQueryPending);
         t.Event(kEventStatusPending);
       },
       kStateUp,
       {},
       ""},
      {"Up: start and up ignored",
       kStateUp,
       [](auto& t) {
         t.Event(kEventStartRequest);
         t.Event(kEventUpRequest);
       },
       kStateUp,
       {},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StateMachineRows t;
    t.DoSetUp();
    t.Run(row);
    t.DoTearDown();
  }
}

void StateMachineRows::Run(const Row& row) {
  BringTo(row.from);
  row.event(*this);
  EXPECT_EQ(peer_->State(), row.want_state);
  EXPECT_EQ(log_.Take(), row.want_calls);
  const std::string error = row.want_state == kStateTerminated ? "" : peer_->LastError();
  if (row.want_error.starts_with("!!")) {
    EXPECT_EQ(ConsoleLinesWith(row.want_error).size(), 1u);
  } else if (!row.want_error.empty()) {
    EXPECT_TRUE(error.starts_with(row.want_error)) << error;
  } else {
    EXPECT_EQ(error, "");
    EXPECT_EQ(ConsoleLinesWith(" !! ").size(), 0u);
  }
}

// A welcome of another organisation that this node cannot open changes nothing: the
// registration, its file and the components stay as they were, so no profile loses its node.
TEST_F(StateMachineTest, AWelcomeThatCannotBeOpenedLeavesTheRegistrationAsItWas) {
  if (!runtime_) GTEST_SKIP();
  BringTo(kStateUp);
  const std::string file = context_->paths.state_dir + "/reg.json";
  const std::string before = filestore::ReadTextFileOrDefault(file, "");
  ASSERT_NE(before, "");
  for (const std::string& state : {std::string(kStateUp), std::string(kStateRegistered)}) {
    SCOPED_TRACE(state);
    if (state == kStateRegistered) {
      Event(kEventDownRequest);
      ASSERT_EQ(peer_->State(), kStateRegistered);
      log_.Take();
    }
    Notify(uplink::NotificationRegistered{7, Welcome("org-2", false)});
    EXPECT_EQ(peer_->State(), state);
    EXPECT_EQ(log_.Take(), Calls{});
    EXPECT_EQ(filestore::ReadTextFileOrDefault(file, ""), before);
    EXPECT_EQ(context_->registration().Organization().id, "org-1");
    EXPECT_EQ(ConsoleLinesWith("Cannot update registration: invalid admin key: ").size(), 1u);
  }
}

// A request that arrives while a lifecycle action runs waits in the queue and is honoured by the
// action's completion.
struct BlockedRow {
  std::string name;
  std::string from;
  const char* trigger;  // starts the action
  const char* gate;     // where the action waits
  std::function<void(StateMachineRows&)> meanwhile;
  bool start_fails;
  std::string want_state;
  Calls want_calls;
};

TEST_F(StateMachineTest, RequestsDuringALifecycleActionAreHonouredAfterIt) {
  if (!runtime_) GTEST_SKIP();
  const Calls activate_head = {"uplink Stop Reconnecting in full mode",
                               "SetControllerTransportState 0 Disconnected", "StartComponents"};
  auto plus = [](Calls head, const Calls& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const BlockedRow rows[] = {
      {"stop during a start that succeeds", kStateRegistered, kEventUpRequest, "StartComponents",
       [](auto& t) { t.runtime().Stop(); }, false, kStateTerminated,
       plus(activate_head, {"StopComponents", "CleanupComponents"})},
      {"stop during a start that fails", kStateRegistered, kEventUpRequest, "StartComponents",
       [](auto& t) { t.runtime().Stop(); }, true, kStateTerminated,
       plus(activate_head, {"CleanupComponents"})},
      {"down during a start", kStateRegistered, kEventUpRequest, "StartComponents",
       [](auto& t) { t.peer().Post(std::make_shared<fsm::EventSimple>(kEventDownRequest)); }, false,
       kStateRegistered, plus(activate_head, {"StopComponents", "uplink Start registrationCheck"})},
      {"stop during a deactivation",
       kStateUp,
       kEventDownRequest,
       "StopComponents",
       [](auto& t) { t.runtime().Stop(); },
       false,
       kStateTerminated,
       {"uplink Stop Stopped by user", "SetControllerTransportState 0 Disconnected",
        "StopComponents", "CleanupComponents"}},
  };
  for (const BlockedRow& row : rows) {
    SCOPED_TRACE(row.name);
    StateMachineRows t;
    t.DoSetUp();
    t.RunBlocked(row);
    t.DoTearDown();
  }
}

void StateMachineRows::RunBlocked(const BlockedRow& row) {
  BringTo(row.from);
  if (row.start_fails) registry_->start_error = base::Error::New("boom");
  Gate& gate = registry_->gates[row.gate];
  gate.Close();
  peer_->Post(std::make_shared<fsm::EventSimple>(row.trigger));
  ASSERT_TRUE(gate.WaitEntered());
  row.meanwhile(*this);
  gate.Open();
  if (row.want_state == kStateTerminated) {
    runtime_->WaitStopped();
  } else {
    peer_->Settle();
  }
  EXPECT_EQ(peer_->State(), row.want_state);
  EXPECT_EQ(log_.Take(), row.want_calls);
}

}  // namespace
}  // namespace cv::runtime
