#include "pkg/runtime/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/stream.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runtime_testing.h"

namespace cv::runtime {
namespace {

using testing::FakeUplink;
using testing::RuntimeFixture;

using Calls = std::vector<std::string>;

// The calls that contain text.
Calls Only(const Calls& calls, const std::string& text) {
  Calls found;
  for (const std::string& call : calls) {
    if (call.find(text) != std::string::npos) found.push_back(call);
  }
  return found;
}

class RuntimeTest : public RuntimeFixture {};

TEST_F(RuntimeTest, StartReturnsOnceTheRegistrationCheckUplinkRuns) {
  ASSERT_FALSE(runtime_->Start());
  EXPECT_EQ(peer_->State(), kStateUnregistered);
  // An unregistered node's components are reset before the uplink starts.
  EXPECT_EQ(log_.Take(), (Calls{"SetupComponents", "ResetAll", "uplink Start registrationCheck"}));
  EXPECT_EQ(Uplink()->base_url(), "wss://ctrl.example/hub");

  // The QR code at info level, one line per row, together the text image.
  base::Result<runshared::RegistrationInfo> info =
      runshared::NewRegistrationInfo(context_->registration());
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->image_text);
  std::vector<std::string> rows;
  const std::string text = capture_.Console();
  std::string joined;
  bool in_code = false;
  for (const std::string& line : logging::test::Lines(text)) {
    if (line.find("Print QR-Code") != std::string::npos) {
      in_code = true;
      continue;
    }
    if (!in_code) continue;
    if (line.find(" INF ") == std::string::npos && line.find("INFO") == std::string::npos) break;
    const std::size_t bar = line.rfind(" | ");
    rows.push_back(line.substr(bar + 3));
  }
  ASSERT_FALSE(rows.empty()) << text;
  for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
  EXPECT_EQ(joined, info->image_text->data) << text;
}

// The runtime's loggers carry the profile's subject: a live stream of that subject gets their
// records, a stream of another subject none.
TEST_F(RuntimeTest, RecordsCarryTheProfilesSubject) {
  auto [mine, cancel_mine] =
      logging::SubscribeWithOptions(base::Context(), 1024, logging::kDebugLevel, {}, "1000");
  auto [other, cancel_other] =
      logging::SubscribeWithOptions(base::Context(), 1024, logging::kDebugLevel, {}, "1001");
  ASSERT_FALSE(runtime_->Start());
  context_->log.Info("context");
  UplinkLog().Info("uplink");
  cancel_mine();
  cancel_other();

  std::set<std::string> seen;
  while (std::optional<logging::Record> record = mine->TryRecv()) {
    EXPECT_EQ(record->subject, "1000") << record->message;
    seen.insert(fmt::format("{}/{}:{}", record->logger, record->instance, record->message));
  }
  for (const char* want :
       {"Runtime/Work:Starting", "Runtime/Work:Connecting to controller for registration check",
        "Runtime/Work:context", "Uplink/Work:uplink"}) {
    EXPECT_TRUE(seen.contains(want)) << want;
  }
  EXPECT_FALSE(other->TryRecv()) << "another user's stream";
}

TEST_F(RuntimeTest, SetupFailureComesBackUnchangedAfterCleanupAndLoopEnd) {
  registry_->setup_error = base::Error::New("setting up component Net: no adapter");
  base::Error err = runtime_->Start();
  EXPECT_EQ(err, registry_->setup_error);
  EXPECT_EQ(log_.Take(), (Calls{"SetupComponents", "CleanupComponents"}));
  EXPECT_EQ(UplinkCount(), 0u);
  runtime_->WaitStopped();  // at once
  EXPECT_EQ(peer_->State(), kStateTerminated);
}

TEST_F(RuntimeTest, StopBeforeStartMakesStartReturnAtOnce) {
  runtime_->Stop();
  EXPECT_EQ(runtime_->Start(), ErrRuntimeStoppedDuringSetup);
  runtime_->WaitStopped();
  EXPECT_EQ(log_.Take(), Calls{});
}

TEST_F(RuntimeTest, StopDuringSetupStartsNoUplink) {
  registry_->gates["SetupComponents"].Close();
  base::Error err;
  std::jthread starter([&] { err = runtime_->Start(); });
  ASSERT_TRUE(registry_->gates["SetupComponents"].WaitEntered());
  runtime_->Stop();
  registry_->gates["SetupComponents"].Open();
  starter.join();
  EXPECT_EQ(err, ErrRuntimeStoppedDuringSetup);
  EXPECT_EQ(log_.Take(), (Calls{"SetupComponents", "ResetAll", "CleanupComponents"}));
  EXPECT_EQ(UplinkCount(), 0u);
}

// Activation of a registered runtime up to "Up" with a full-mode uplink.
class UpRuntimeTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(runtime_->Start());
    Register("org-1");
    ASSERT_EQ(peer_->State(), kStateRegistered);
    log_.Take();
  }
};

TEST_F(UpRuntimeTest, StatusOnEverySecondTickAndQueryOnEveryTenthOnlyWhileUpAndUplinkUp) {
  Tick(12);  // outside "Up": nothing, and the countdowns stay put
  EXPECT_EQ(log_.Take(), Calls{});
  GoUp();
  Tick(1);  // the uplink is not up yet
  Uplink()->up = true;
  Tick(1);
  EXPECT_EQ(log_.Take(), (Calls{"GetStatusFromAll", "uplink SendStatus"}));
  Tick(7);
  EXPECT_EQ(log_.Take().size(), 6u);  // three more statuses
  Tick(1);                            // the 10th tick: status first, then the query
  EXPECT_EQ(log_.Take(), (Calls{"GetStatusFromAll", "uplink SendStatus", "QueryAll"}));
  Uplink()->up = false;
  Tick(10);
  EXPECT_EQ(log_.Take(), Calls{});
}

TEST_F(UpRuntimeTest, ABurstOfStateChangesGivesOneReportASecondAfterTheLast) {
  registry_->AnnounceStateChange();  // outside "Up": dropped
  peer_->Settle();
  clock_->Advance(std::chrono::seconds(5));
  peer_->Settle();
  GoUp();
  Uplink()->up = true;
  for (int i = 0; i < 3; ++i) {
    registry_->AnnounceStateChange();
    peer_->Settle();
    clock_->Advance(std::chrono::milliseconds(500));
    peer_->Settle();
  }
  EXPECT_EQ(Only(log_.Take(), "Report"), Calls{});
  clock_->Advance(std::chrono::milliseconds(499));
  peer_->Settle();
  EXPECT_EQ(Only(log_.Take(), "Report"), Calls{});
  clock_->Advance(std::chrono::milliseconds(1));
  peer_->Settle();
  EXPECT_EQ(Only(log_.Take(), "Report"), (Calls{"GetReportFromAll", "uplink SendReport"}));

  Uplink()->up = false;  // a report falls due while the uplink is down: not sent
  registry_->AnnounceStateChange();
  peer_->Settle();
  clock_->Advance(std::chrono::seconds(1));
  peer_->Settle();
  EXPECT_EQ(Only(log_.Take(), "Report"), Calls{});
}

TEST_F(UpRuntimeTest, AnApiCallQueuedDuringABlockedStartRunsAfterIt) {
  runtime_->Stop();  // a fresh runtime that activates with a gate on its start
  runtime_->WaitStopped();
  MakeRuntime();
  ASSERT_FALSE(runtime_->Start());
  Register("org-1");
  log_.Take();
  registry_->gates["StartComponents"].Close();
  std::jthread activator([&] { peer_->Post(std::make_shared<fsm::EventSimple>(kEventUpRequest)); });
  ASSERT_TRUE(registry_->gates["StartComponents"].WaitEntered());
  std::jthread caller([&] {
    base::Result<runshared::RuntimeInfo> info = runtime_->GetRuntimeInfo(base::Background());
    log_.Add("GetRuntimeInfo " + (info.ok() ? info->status : info.error().Message()));
  });
  while (peer_->ApiQueued() < 1) std::this_thread::yield();
  registry_->gates["StartComponents"].Open();
  caller.join();
  activator.join();
  const Calls calls = log_.Take();
  auto started = std::find(calls.begin(), calls.end(), "StartComponents");
  auto answered = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.starts_with("GetRuntimeInfo ");
  });
  EXPECT_LT(started, answered) << fmt::format("{}", fmt::join(calls, ", "));
  EXPECT_NE(answered, calls.end());
}

struct CallCase {
  std::string name;
  bool with_uplink;
  component::DispatchResult dispatch;
  Calls want;
};

TEST_F(UpRuntimeTest, InboundCallsAreAnsweredOnlyWhenNotDispatched) {
  const CallCase cases[] = {
      {"no started owner",
       true,
       {false, std::nullopt},
       {"DispatchUplinkRequest M", "uplink reply 7 Uplink RPC method is unavailable"}},
      {"dispatch error is the reply",
       true,
       {true, uplink::InvalidParamsError("invalid node RPC request: bad")},
       {"DispatchUplinkRequest M", "uplink reply 7 invalid node RPC request: bad"}},
      {"dispatched", true, {true, std::nullopt}, {"DispatchUplinkRequest M"}},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->dispatch_result = c.dispatch;
    uplink::RPCRequest request;
    request.connection_id = 1;
    request.id = "7";
    request.method = "M";
    Notify(uplink::NotificationRPCRequest{request});
    EXPECT_EQ(log_.Take(), c.want);
  }
  // The reply's error is the method-not-found error itself.
  registry_->dispatch_result = {false, std::nullopt};
  EXPECT_EQ(
      uplink::MethodNotFoundError("Uplink RPC method is unavailable"),
      uplink::RPCError(-32601, "method_not_found", false, "Uplink RPC method is unavailable"));
}

TEST_F(UpRuntimeTest, ComponentCallsWithoutUplinkFailAtOnceAndNeverBlockTheLoop) {
  peer_->DropUplink();
  auto response = base::MakeChan<uplink::RPCResult>(1);
  auto full = base::MakeChan<uplink::RPCResult>(1);
  ASSERT_TRUE(full->TrySend(uplink::RPCResult{}));
  uplink::RPCCallAction call;
  call.method = "Ping";
  call.response = response;
  registry_->SendAction(call);
  call.response = full;  // full: the result is dropped
  registry_->SendAction(call);
  call.response = nullptr;  // none: nothing to deliver
  registry_->SendAction(call);
  registry_->SendAction(uplink::RPCReplyAction{1, "9", {}, std::nullopt});  // dropped
  peer_->Settle();
  std::optional<uplink::RPCResult> result = response->TryRecv();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->error);
  EXPECT_EQ(*result->error,
            uplink::RPCError(-32000, "destination_offline", true, "Uplink is unavailable"));
  EXPECT_EQ(full->Size(), 1u);
  EXPECT_EQ(log_.Take(), Calls{});  // no uplink saw any of the four
}

TEST_F(UpRuntimeTest, NotificationsOfAStoppedUplinkAreNeverHandled) {
  std::shared_ptr<FakeUplink> old = Uplink();
  base::ChanPtr<uplink::Notification> old_queue = old->Observer();
  GoUp();  // stops the registration-check uplink, starts a full one
  ASSERT_NE(Uplink(), old);
  // A late delivery of the old uplink: it must not reset the components or the registration.
  old_queue->TrySend(uplink::NotificationUnregistered{1});
  peer_->Settle();
  EXPECT_EQ(peer_->State(), kStateUp);
  EXPECT_TRUE(context_->registration().IsRegistered());
  EXPECT_EQ(log_.Take(), Calls{});
  EXPECT_NE(Uplink()->Observer(), old_queue);
}

// Each new uplink reads "Idle" until it reports: a "Registered" of the registration check must
// not be read as the state of the full-mode uplink after it, nor of the check after that.
TEST_F(UpRuntimeTest, EveryNewUplinkStartsIdle) {
  auto uplink_state = [&] {
    base::Result<runshared::UplinkInfo> info = runtime_->GetUplinkInfo(base::Background());
    EXPECT_TRUE(info.ok());
    return info.ok() ? info->state : std::string();
  };
  ASSERT_EQ(uplink_state(), "Registered");
  GoUp();
  EXPECT_EQ(uplink_state(), "Idle");
  Notify(uplink::NotificationStateChanged{2, "Registered"});
  ASSERT_EQ(uplink_state(), "Registered");
  EXPECT_FALSE(Drive([&] { return runtime_->Deactivate(base::Background()); }));
  EXPECT_EQ(Only(log_.Take(), "uplink Start"), Calls{"uplink Start registrationCheck"});
  EXPECT_EQ(uplink_state(), "Idle");
}

TEST_F(UpRuntimeTest, AnEmptyAndAnUnknownNotificationChangeNothing) {
  Notify(uplink::NotificationRequest{1, std::nullopt});  // in "Registered": unhandled, logged
  EXPECT_EQ(log_.Take(), Calls{});
  EXPECT_EQ(peer_->State(), kStateRegistered);
}

}  // namespace
}  // namespace cv::runtime
