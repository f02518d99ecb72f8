// Test support for the multi-user manager: a fake profile runtime whose registration,
// connection and lifecycle the test drives (it publishes its registration changes on the bus as
// a runtime does), a last-active recorder that remembers, and a fixture with two users' homes
// (SubjectHomesTest), its own bus and tables, and a manager that builds fake runtimes, each with
// a runtime Context when the test asks for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "logging/test_capture.h"
#include "pkg/events/events.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/profshared/profshared_testing.h"
#include "pkg/profiles/profshared/subject_testing.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "pkg/runtime/runshared/runshared_testing.h"

namespace cv::profiles::testing {

using profshared::testing::kSubjectA;
using profshared::testing::kSubjectB;

class FakeProfileRuntime final : public profshared::testing::InfoRuntime, public utils::LaunchAPI {
 public:
  FakeProfileRuntime(std::shared_ptr<events::Bus> bus, std::string subject, std::string id)
      : bus_(std::move(bus)), subject_(std::move(subject)), id_(std::move(id)) {}

  // The controller registered (or dropped) the node; published as the runtime would.
  void SetRegistered(bool registered, const std::string& organization = "") {
    {
      std::lock_guard lock(mu_);
      registered_ = registered;
      organization_ = organization;
    }
    AnnounceRegistration(registered);
  }
  // Only the event, as a runtime publishes it in the middle of a change.
  void AnnounceRegistration(bool registered) {
    bus_->PublishAsync(events::Event{
        .type = std::string(runshared::kEventRegistrationStateChanged),
        .subject = subject_,
        .timestamp = {},
        .payload = std::make_shared<runshared::EventRegistrationStatePayload>(id_, registered)});
  }
  void SetUnregisterError(base::Error err) {
    std::lock_guard lock(mu_);
    unregister_error_ = std::move(err);
  }
  bool IsUp() {
    std::lock_guard lock(mu_);
    return up_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // While held, connection reads wait until released.
  void HoldConnectionReads() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseConnectionReads() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits until a connection read is held.
  void AwaitHeldRead() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_readers_ > 0; });
  }

  // The next identity read (the first read of a record being built) waits until
  // ReleaseIdentityRead.
  void HoldNextIdentityRead() {
    std::lock_guard lock(mu_);
    hold_identity_ = true;
    identity_held_ = false;
  }
  void AwaitHeldIdentityRead() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return identity_held_; });
  }
  void ReleaseIdentityRead() {
    std::lock_guard lock(mu_);
    identity_held_ = false;
    cv_.notify_all();
  }

  base::Error Start() override { return Record("Start"); }
  void Stop() override { Record("Stop").IgnoreError(); }  // only recorded
  void WaitStopped() override { Record("WaitStopped").IgnoreError(); }

  base::Result<runshared::IdentityInfo> GetIdentityInfo(const base::Context&) override {
    std::unique_lock lock(mu_);
    if (std::exchange(hold_identity_, false)) {
      identity_held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !identity_held_; });
    }
    runshared::IdentityInfo info;
    info.serial = "serial-" + id_;
    return info;
  }
  base::Result<runshared::RegistrationInfo> GetRegistrationInfo(const base::Context&) override {
    std::lock_guard lock(mu_);
    runshared::RegistrationInfo info;
    info.is_registered = registered_;
    info.organization_name = organization_;
    info.url = "https://controller.test/register/" + id_;
    return info;
  }
  base::Result<runshared::ConnectionInfo> GetConnectionInfo(const base::Context&) override {
    std::unique_lock lock(mu_);
    ++held_readers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    --held_readers_;
    runshared::ConnectionInfo info;
    info.is_up = up_;
    info.state = std::string(up_ ? runshared::kConnectionStateUp : runshared::kConnectionStateDown);
    return info;
  }
  base::Result<runshared::UplinkInfo> GetUplinkInfo(const base::Context&) override {
    std::lock_guard lock(mu_);
    runshared::UplinkInfo info;
    info.is_up = true;
    info.state = std::string(up_ ? runshared::kUplinkStateUp : runshared::kUplinkStateRegistered);
    return info;
  }
  base::Result<runshared::RuntimeInfo> GetRuntimeInfo(const base::Context&) override {
    std::lock_guard lock(mu_);
    return runshared::RuntimeInfo{
        .status = std::string(up_ ? runshared::kRuntimeStatusUp : runshared::kRuntimeStatusDown),
        .tunnel_state = "",
        .error = ""};
  }
  base::Result<runshared::AgentStats> GetRuntimeStats(const base::Context&) override {
    return runshared::AgentStats{};
  }
  base::Error Activate(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Activate");
    up_ = true;
    return {};
  }
  base::Error Deactivate(const base::Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("Deactivate");
    up_ = false;
    return {};
  }
  base::Error Unregister(const base::Context&) override {
    base::Error err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("Unregister");
      err = unregister_error_;
    }
    if (!err) SetRegistered(false);
    return err;
  }
  base::Result<runshared::Nodes> GetAllNodes(const base::Context&) override {
    Record("GetAllNodes").IgnoreError();  // only recorded
    return runshared::Nodes{};
  }

 private:
  base::Error Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return {};
  }

  const std::shared_ptr<events::Bus> bus_;
  const std::string subject_;
  const std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool registered_ = false;
  std::string organization_;
  bool up_ = false;
  bool hold_ = false;
  int held_readers_ = 0;
  bool hold_identity_ = false;  // the next identity read waits
  bool identity_held_ = false;  // an identity read waits
  base::Error unregister_error_;
  std::vector<std::string> calls_;
};

// Remembers the last active profile per subject.
class FakeRecorder final : public usersettings::UserSettingsAPI {
 public:
  base::Result<usersettings::Config> LoadConfig(const std::string&) const override {
    return usersettings::Config{};
  }
  base::Error SaveConfig(const std::string&, const usersettings::Config&) const override {
    return {};
  }
  base::Result<usersettings::Settings> Load(const std::string&) const override {
    return usersettings::Settings{};
  }
  base::Error SetLastActiveProfileID(const std::string& subject,
                                     const std::string& profile_id) const override {
    std::lock_guard lock(mu_);
    last_active_[subject] = profile_id;
    return {};
  }
  base::Error ClearLastActiveProfileID(const std::string& subject) const override {
    std::lock_guard lock(mu_);
    last_active_.erase(subject);
    return {};
  }
  std::string LastActive(const std::string& subject) const {
    std::lock_guard lock(mu_);
    auto found = last_active_.find(subject);
    return found != last_active_.end() ? found->second : "<none>";
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> last_active_;
};

class MultiUserTest : public profshared::testing::SubjectHomesTest {
 protected:
  void SetUp() override {
    SubjectHomesTest::SetUp();
    if (IsSkipped()) return;
    capture_.Init();
    auto [queue, unsubscribe] = bus_->Subscribe(base::Background(), 256);
    events_ = queue;
    unsubscribe_ = unsubscribe;
  }
  void TearDown() override {
    if (manager_) {
      manager_->Stop();
      manager_->WaitStopped();
      manager_.reset();
    }
    if (unsubscribe_) unsubscribe_();
    SubjectHomesTest::TearDown();
  }

  // A fresh manager over the same homes, started.
  ProfilesManagerMultiUser& Restart() {
    if (manager_) {
      manager_->Stop();
      manager_->WaitStopped();
      manager_.reset();
    }
    system::SystemCfg cfg;
    cfg.multi_user = true;
    cfg.controller = "controller.test";
    manager_ = std::make_unique<ProfilesManagerMultiUser>(
        cfg,
        MultiUserParts{.last_active_recorder = recorder_,
                       .new_profile_runtime =
                           [this](const profshared::Context& pctx,
                                  const profshared::ProfileDBO& dbo) { return Build(pctx, dbo); },
                       .tables = &tables_});
    EXPECT_FALSE(manager_->Start());
    return *manager_;
  }

  base::Result<ProfileRuntimePtr> Build(const profshared::Context& pctx,
                                        const profshared::ProfileDBO& dbo) {
    std::lock_guard lock(mu_);
    if (failing_names_.contains(dbo.name)) return base::Error::New("broken manifest");
    auto fake = std::make_shared<FakeProfileRuntime>(bus_, pctx.Subject(), dbo.id);
    fakes_[{pctx.Subject(), dbo.id}] = fake;
    std::shared_ptr<runshared::Context> context;
    if (identity_) {
      CV_ASSIGN_OR_RETURN(
          context,
          runshared::NewContext(pctx.Subject(), dbo.id, dbo.name, "", kContextPort,
                                pctx.SystemCfg(), runshared::testing::PathsIn(identity_->path())));
      contexts_[{pctx.Subject(), dbo.id}] = context;
    }
    return std::make_shared<ProfileRuntime>(dbo, pctx.Subject(), context, fake, fake);
  }

  // The runtimes built from now on get a runtime Context each, all over one node's identity
  // files (made with openssl here); RuntimeContextOf finds them.
  void BuildContexts() {
    std::lock_guard lock(mu_);
    identity_ = std::make_unique<cryptography::testing::TempDir>();
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(identity_->path(), "node-1"));
  }
  std::shared_ptr<runshared::Context> RuntimeContextOf(const std::string& subject,
                                                       const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = contexts_.find({subject, id});
    return found != contexts_.end() ? found->second : nullptr;
  }

  std::shared_ptr<FakeProfileRuntime> Fake(const std::string& subject, const std::string& id) {
    std::lock_guard lock(mu_);
    auto found = fakes_.find({subject, id});
    return found != fakes_.end() ? found->second : nullptr;
  }
  void FailBuildsNamed(const std::string& name) {
    std::lock_guard lock(mu_);
    failing_names_.insert(name);
  }

  static base::Context As(const std::string& subject) {
    return WithSubject(base::Background(), subject);
  }

  // A regular profile of the subject joined through a standby profile of the organisation.
  std::string Join(const std::string& subject, const std::string& organization) {
    base::Result<profshared::Profile> standby = manager_->GetStandbyProfile(As(subject), "");
    EXPECT_TRUE(standby.ok()) << standby.error().Message();
    if (!standby.ok()) return "";
    Fake(subject, standby->id)->SetRegistered(true, organization);
    AwaitEvent(kEventProfileCreated, subject, standby->id);
    // The watcher goes on to the automatic activation; once some profile on the machine is
    // active, that one is settled.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!manager_->GetActiveProfile(As(kSubjectA)).ok() &&
           !manager_->GetActiveProfile(As(kSubjectB)).ok()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "no profile came up after joining";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return standby->id;
  }

  // The profile and agent events published since the last call: "type name" or "type".
  std::vector<std::string> Events() {
    while (std::optional<events::Event> event = events_->TryRecv()) Describe(*event, seen_);
    return std::exchange(seen_, {});
  }

  // Waits for the event, keeping the ones before it for TakeEvents.
  void AwaitEvent(std::string_view type, const std::string& subject, const std::string& id) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    for (;;) {
      base::Result<events::Event> event = events_->Recv(ctx);
      ASSERT_TRUE(event.ok()) << "no " << type << " for " << id;
      Describe(*event, seen_);
      const auto* payload = dynamic_cast<const ProfilePayload*>(event->payload.get());
      if (event->type == type && event->subject == subject && payload != nullptr &&
          payload->profile.id == id) {
        break;
      }
    }
    cancel();
  }

  std::vector<std::string> ListNames(const std::string& subject) {
    std::vector<std::string> names;
    base::Result<std::vector<profshared::ProfileBrief>> briefs =
        manager_->ListProfiles(As(subject));
    EXPECT_TRUE(briefs.ok()) << briefs.error().Message();
    if (briefs.ok()) {
      for (const auto& brief : *briefs) names.push_back(brief.name);
    }
    return names;
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<events::Bus> bus_ = events::NewBus();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  ProfileEventTables tables_{bus_, clock_};
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::unique_ptr<ProfilesManagerMultiUser> manager_;

 private:
  static void Describe(const events::Event& event, std::vector<std::string>& out) {
    if (event.type == runshared::kEventRegistrationStateChanged) return;
    const auto* payload = dynamic_cast<const ProfilePayload*>(event.payload.get());
    out.push_back(payload ? event.type + " " + payload->profile.name : event.type);
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<FakeProfileRuntime>> fakes_;
  static constexpr std::uint16_t kContextPort = 40000;  // taken as given, never bound
  std::unique_ptr<cryptography::testing::TempDir> identity_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<runshared::Context>> contexts_;
  std::set<std::string> failing_names_;
  base::ChanPtr<events::Event> events_;
  events::UnsubscribeFunc unsubscribe_;
  std::vector<std::string> seen_;
};

}  // namespace cv::profiles::testing
