// Test doubles for the runtime's tests: a recording registry and uplinks that write into one
// ordered call log, a peer that reaches the runtime's loop, and a fixture that builds a runtime
// over a real Context on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/base64.h"
#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/runtime/runtime.h"
#include "pkg/system/system_cfg.h"

namespace cv::runtime::testing {

// Reaches the loop of a runtime for tests.
class RuntimeTestPeer {
 public:
  explicit RuntimeTestPeer(Runtime& runtime) : runtime_(runtime) {}

  // Runs fn on the loop and returns once it has run.
  void RunOnLoop(std::function<void()> fn) {
    ASSERT_FALSE(runtime_.api_req_queue_.Schedule(std::move(fn)));
  }

  // Returns once the loop has handled everything queued and what that caused: a work item finds
  // every queue empty.
  void Settle() {
    for (bool idle = false; !idle;) {
      RunOnLoop([&] {
        Runtime& r = runtime_;
        idle = r.state_machine_->EventChannel().Size() == 0 && !r.uplink_.NotificationPending() &&
               r.component_uplink_outbox_->Size() == 0 && !r.node_changes_.Pending() &&
               r.runtime_overlay_events_->Size() == 0 &&
               r.component_state_changed_channel_->Size() == 0 &&
               r.seconds_ticker_->C()->Size() == 0;
      });
    }
  }

  std::string State() const { return runtime_.state_machine_->State(); }
  // As between a prepare step that stopped the uplink and the start of the next one.
  void DropUplink() {
    RunOnLoop([&] { runtime_.uplink_.uplink_.reset(); });
  }
  void Post(fsm::EventPtr event) { runtime_.state_machine_->AddEvent(std::move(event)); }
  std::size_t ApiQueued() const { return runtime_.api_req_queue_.Channel().Size(); }
  // Loop state, read on the loop.
  std::string LastError() {
    std::string text;
    RunOnLoop([&] { text = runtime_.last_error_.Message(); });
    return text;
  }

 private:
  Runtime& runtime_;
};

// One ordered record of what the runtime asked of its registry and uplinks.
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A gate a fake call waits at while the test holds it closed.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
    entered_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks until a call waits at the closed gate; fails the test after a minute without one (a
  // call that never comes, say after a failed registration, must not hang the test).
  [[nodiscard]] bool WaitEntered() {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_; })) return true;
    ADD_FAILURE() << "no call came to the gate within a minute";
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
};

class FakeRegistry final : public component::RegistryOperations {
 public:
  // The gates exist from the start, so the loop and the test never change the map together.
  explicit FakeRegistry(CallLog& log) : log_(log) {
    for (const char* name : {"SetupComponents", "StartComponents", "StopComponents", "ResetAll",
                             "CleanupComponents"}) {
      gates[name];
    }
  }

  base::Error SetupComponents(std::shared_ptr<runshared::Context>,
                              base::ChanPtr<std::string> state_changes,
                              base::ChanPtr<uplink::RPCAction> outbox) override {
    {
      std::lock_guard lock(mu_);
      state_changes_ = std::move(state_changes);
      outbox_ = std::move(outbox);
    }
    return Call("SetupComponents", setup_error);
  }
  base::Error StartComponents() override { return Call("StartComponents", start_error); }
  void StopComponents() override { Call("StopComponents", {}).IgnoreError(); }
  void ResetAll() override { Call("ResetAll", {}).IgnoreError(); }
  void CleanupComponents() override { Call("CleanupComponents", {}).IgnoreError(); }
  void UpdateAll(std::shared_ptr<const msg::Request>) override { log_.Add("UpdateAll"); }
  void QueryAll() override { log_.Add("QueryAll"); }
  msg::Report GetReportFromAll() override {
    log_.Add("GetReportFromAll");
    return {};
  }
  msg::Status GetStatusFromAll() override {
    log_.Add("GetStatusFromAll");
    return {};
  }
  void SetControllerTransportState(std::uint64_t id, std::string_view state) override {
    log_.Add(fmt::format("SetControllerTransportState {} {}", id, state));
  }
  component::DispatchResult DispatchUplinkRequest(const uplink::RPCRequest& request) override {
    log_.Add("DispatchUplinkRequest " + request.method);
    return dispatch_result;
  }
  void CancelUplinkRequest(std::uint64_t id, std::string_view request_id) override {
    log_.Add(fmt::format("CancelUplinkRequest {} {}", id, request_id));
  }

  // What a component would do after saving its state, and with its calls.
  void AnnounceStateChange() { StateChanges()->Send("Comp"); }
  void SendAction(uplink::RPCAction action) { Outbox()->Send(std::move(action)); }
  base::ChanPtr<std::string> StateChanges() {
    std::lock_guard lock(mu_);
    return state_changes_;
  }
  base::ChanPtr<uplink::RPCAction> Outbox() {
    std::lock_guard lock(mu_);
    return outbox_;
  }

  // Set before the runtime calls; a gate named after a call holds it while closed.
  base::Error setup_error;
  base::Error start_error;
  component::DispatchResult dispatch_result{false, std::nullopt};
  std::map<std::string, Gate> gates;

 private:
  base::Error Call(const std::string& name, const base::Error& result) {
    log_.Add(name);
    if (auto it = gates.find(name); it != gates.end()) it->second.Pass();
    return result;
  }

  CallLog& log_;
  std::mutex mu_;
  base::ChanPtr<std::string> state_changes_;
  base::ChanPtr<uplink::RPCAction> outbox_;
};

class FakeUplink final : public uplink::Uplink {
 public:
  FakeUplink(CallLog& log, std::string base_url) : log_(log), base_url_(std::move(base_url)) {}

  void HandleRPCAction(uplink::RPCAction action) override {
    if (auto* reply = std::get_if<uplink::RPCReplyAction>(&action)) {
      log_.Add(fmt::format("uplink reply {} {}", reply->id,
                           reply->error ? reply->error->Message() : "ok"));
    } else {
      log_.Add("uplink call " + std::get<uplink::RPCCallAction>(action).method);
    }
  }
  bool IsUp() const override { return up; }
  void RegisterObserver(base::ChanPtr<uplink::Notification> queue) override {
    std::lock_guard lock(mu_);
    observer_ = std::move(queue);
  }
  void UnregisterObserver(const base::ChanPtr<uplink::Notification>&) override {}
  void SendReport(const msg::Report&) override { log_.Add("uplink SendReport"); }
  void SendStatus(const msg::Status&) override { log_.Add("uplink SendStatus"); }
  void Start(const msg::ConnectionMode& mode) override { log_.Add("uplink Start " + mode); }
  std::string State() const override { return ""; }
  void Stop(std::string_view reason) override { log_.Add(fmt::format("uplink Stop {}", reason)); }
  void SystemReady(std::uint64_t id, const msg::Report&, const msg::Status&) override {
    log_.Add(fmt::format("uplink SystemReady {}", id));
  }
  void Unregister() override { log_.Add("uplink Unregister"); }

  // Delivers a notification as the uplink's notifier would.
  bool Notify(uplink::Notification n) {
    std::lock_guard lock(mu_);
    return observer_ && observer_->TrySend(std::move(n));
  }
  base::ChanPtr<uplink::Notification> Observer() {
    std::lock_guard lock(mu_);
    return observer_;
  }
  const std::string& base_url() const { return base_url_; }

  std::atomic<bool> up{false};

 private:
  CallLog& log_;
  const std::string base_url_;
  std::mutex mu_;
  base::ChanPtr<uplink::Notification> observer_;
};

// A runtime over a real Context (identity files made by openssl, in a temporary folder) with the
// fakes above on a manual clock.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptography::testing::HavePythonCryptography() ||
        !cryptography::testing::IsExecutable(runshared::testing::kOpenssl)) {
      GTEST_SKIP() << "openssl or /usr/bin/python3 with the cryptography module is missing";
    }
    // Loggers take the outputs installed when they are made.
    capture_.Init({logging::WithLevel(logging::kDebugLevel)});
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), "node-rt"));
    auto context = runshared::NewContext("1000", NextId(), "Work", "ctrl.example", 40000,
                                         system_cfg_, runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    MakeRuntime();
  }

  void TearDown() override {
    if (runtime_) {
      for (auto& [name, gate] : registry_->gates) gate.Open();
      runtime_->Stop();
      runtime_->WaitStopped();
    }
  }

  void MakeRuntime() {
    registry_ = std::make_shared<FakeRegistry>(log_);
    RuntimeOptions options;
    options.registry = registry_;
    options.clock = clock_;
    options.node_events = [this](const base::Context& ctx,
                                 std::shared_ptr<runshared::NodeLifecycleService> nodes) {
      return node_events_(ctx, std::move(nodes));
    };
    options.uplink_factory = [this](const std::string& url, std::shared_ptr<runshared::Context>,
                                    logging::Logger uplink_log) {
      auto uplink = std::make_shared<FakeUplink>(log_, url);
      std::lock_guard lock(uplinks_mu_);
      uplinks_.push_back(uplink);
      uplink_log_ = std::move(uplink_log);
      return uplink;
    };
    runtime_ = New(context_, std::move(options));
    peer_.emplace(*runtime_);
  }

  // A profile id of its own per runtime, so bus events of other tests never match.
  static std::string NextId() {
    static std::atomic<int> n{0};
    return "rt-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  }

  std::shared_ptr<FakeUplink> Uplink() {
    std::lock_guard lock(uplinks_mu_);
    return uplinks_.empty() ? nullptr : uplinks_.back();
  }
  std::size_t UplinkCount() {
    std::lock_guard lock(uplinks_mu_);
    return uplinks_.size();
  }
  // The logger the latest uplink was made with.
  logging::Logger UplinkLog() {
    std::lock_guard lock(uplinks_mu_);
    return uplink_log_;
  }

  // The welcome of an organisation, with the admin key encrypted for this node.
  msg::WelcomeParams Welcome(const std::string& org_id, bool valid_key = true) {
    msg::WelcomeParams welcome;
    welcome.organization_id = org_id;
    welcome.organization_name = "Org " + org_id;
    welcome.product.vendor_id = "corva";
    welcome.product.product_id = "ob-test";
    welcome.product.model = "m1";
    welcome.product.role = "node";
    if (!valid_key) {
      welcome.enc_admin_key = "not base64!";
      return welcome;
    }
    const testsupport::ShellResult r = cryptography::testing::RunControllerEncrypt(
        context_->identity_keys->PublicKey().Hex() + " node-rt adminKey " + std::string(64, 'a'));
    EXPECT_EQ(r.exit_code, 0) << "the admin key's encryption failed: " << r.output;
    welcome.enc_admin_key = base::Base64Encode(cryptography::testing::HexToBytes(r.output));
    return welcome;
  }

  // Notifies through the current uplink and waits until the loop has handled it.
  void Notify(uplink::Notification n) {
    ASSERT_TRUE(Uplink()->Notify(std::move(n)));
    peer_->Settle();
  }
  void Register(const std::string& org_id, std::uint64_t connection_id = 1) {
    Notify(uplink::NotificationRegistered{connection_id, Welcome(org_id)});
  }
  // Activation through the state machine, without the API's polling.
  void GoUp() {
    peer_->Post(std::make_shared<fsm::EventSimple>(kEventUpRequest));
    peer_->Settle();
    ASSERT_EQ(peer_->State(), kStateUp);
    log_.Take();
  }
  // Runs an API request on a thread and moves the clock on by its 100 ms polls only while it
  // sleeps in one, until it returns.
  // meanwhile runs on this thread once the request runs.
  base::Error Drive(std::function<base::Error()> call, std::function<void()> meanwhile = {}) {
    std::atomic<bool> done{false};
    base::Error result;
    std::jthread caller([&] {
      result = call();
      done = true;
    });
    if (meanwhile) meanwhile();
    while (!done) {
      if (clock_->HasTimerAt(clock_->Now().Add(std::chrono::milliseconds(100)))) {
        clock_->Advance(std::chrono::milliseconds(100));
      } else {
        std::this_thread::yield();
      }
    }
    caller.join();
    return result;
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_->Advance(std::chrono::seconds(1));
      peer_->Settle();
    }
  }

  // The console lines written since the last call.
  std::vector<std::string> ConsoleLines() {
    std::vector<std::string> lines = logging::test::Lines(capture_.Console());
    std::vector<std::string> fresh(lines.begin() + std::min(seen_lines_, lines.size()),
                                   lines.end());
    seen_lines_ = lines.size();
    return fresh;
  }
  // The console lines since the last call that contain text.
  std::vector<std::string> ConsoleLinesWith(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : ConsoleLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The daemon configuration of the Context; a derived fixture's constructor may change it.
  system::SystemCfg system_cfg_;
  logging::test::LogCapture capture_;
  std::size_t seen_lines_ = 0;
  runshared::testing::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  CallLog log_;
  std::shared_ptr<runshared::Context> context_;
  std::shared_ptr<FakeRegistry> registry_;
  std::mutex uplinks_mu_;
  std::vector<std::shared_ptr<FakeUplink>> uplinks_;
  logging::Logger uplink_log_;
  std::unique_ptr<Runtime> runtime_;
  std::optional<RuntimeTestPeer> peer_;
  // The node list event stream of the runtime; set by the tests that subscribe.
  NodeEventStream node_events_;
};

}  // namespace cv::runtime::testing
