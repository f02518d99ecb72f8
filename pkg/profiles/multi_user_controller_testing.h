// A fixture for tests of the multi-user manager over real profile runtimes (the core components,
// the WebSocket uplink) against the test controller, for the two users' homes of
// SubjectHomesTest. Every runtime gets node-1's identity files (those of the runtime fixture),
// written as the user into the profile's folder unless they are there, and dials the controller
// on loopback as the single-user fixture's runtime does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/filestore/files.h"
#include "pkg/profiles/manager_controller_testing.h"
#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/profshared/subject_testing.h"
#include "pkg/profiles/subject.h"

namespace cv::profiles::testing {

using profshared::testing::kSubjectA;
using profshared::testing::kSubjectB;

// The users' homes of SubjectHomesTest, made and removed by the fixture below.
class SubjectHomes final : public profshared::testing::SubjectHomesTest {
 public:
  void Make() { SetUp(); }
  void Remove() { TearDown(); }
  using SubjectHomesTest::ContextOf;
  using SubjectHomesTest::DataDir;
  using SubjectHomesTest::ExpectCanaryUnchanged;
  using SubjectHomesTest::List;
  using SubjectHomesTest::Path;

 private:
  void TestBody() override {}
};

class MultiUserControllerFixture : public ManagerControllerFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tests hand folders to other users";
    ManagerControllerFixture::SetUp();
    if (IsSkipped()) return;
    // Sealed before the homes move the working folder (the sealing script's path is relative).
    welcome_ = Welcome();
    welcome_["organizationName"] = "Blue";
    homes_.Make();
  }
  void TearDown() override {
    ComponentSetupGate().Open();
    StopMultiUserManager();
    homes_.Remove();
    ManagerControllerFixture::TearDown();
  }

  // The controller knows node-1, not yet registered, and welcomes it into "Blue".
  void StartControllerFor(const std::string& unregister = "wait") {
    StartController(
        {{"nodes", {{"node-1", false}}}, {"unregister", unregister}, {"welcome", welcome_}});
  }

  // A fresh manager over the homes, started.
  ProfilesManagerMultiUser& StartMultiUserManager() {
    StopMultiUserManager();
    system::SystemCfg cfg = Cfg();
    cfg.multi_user = true;
    multi_ = std::make_unique<ProfilesManagerMultiUser>(
        cfg, MultiUserParts{
                 .last_active_recorder = nullptr,
                 .new_profile_runtime =
                     [this](const profshared::Context& pctx, const profshared::ProfileDBO& dbo) {
                       return BuildRuntime(pctx, dbo);
                     },
                 .tables = &tables_});
    base::Error started = multi_->Start();
    EXPECT_FALSE(started) << started.Message();
    return *multi_;
  }
  void StopMultiUserManager() {
    if (!multi_) return;
    multi_->Stop();
    multi_->WaitStopped();
    multi_.reset();
  }

  static base::Context As(const std::string& subject) {
    return WithSubject(base::Background(), subject);
  }

  // The subject's profile once want holds; an error or the await limit fails the test.
  profshared::Profile AwaitProfileOf(const std::string& subject, const std::string& id,
                                     const std::function<bool(const profshared::Profile&)>& want,
                                     const std::string& what) {
    const auto limit = std::chrono::steady_clock::now() + websocket::testing::kAwaitLimit;
    for (;;) {
      base::Result<profshared::Profile> profile = multi_->GetProfile(As(subject), id);
      if (profile.ok() && want(*profile)) return *profile;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the profile did not come to be " << what;
        return profile.ok() ? *profile : profshared::Profile{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The subject joins "Blue" through a standby profile that the controller registers; returns
  // the profile's id once it is registered, active and up.
  std::string Join(const std::string& subject) {
    base::Result<profshared::Profile> standby = multi_->GetStandbyProfile(As(subject), "");
    EXPECT_TRUE(standby.ok()) << standby.error().Message();
    if (!standby.ok()) return "";
    uplink_log_.Await("info This node is not registered yet");
    controller_->Send("register node-1");
    AwaitProfileOf(
        subject, standby->id,
        [](const profshared::Profile& p) {
          return p.registration.is_registered && p.is_active && p.connection.state == "Up";
        },
        "registered, active and up");
    return standby->id;
  }

  // The profile and agent events published since the last call: "type name" or "type".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (std::optional<events::Event> event = updates_->TryRecv()) {
      const auto* payload = dynamic_cast<const ProfilePayload*>(event->payload.get());
      if (payload != nullptr) {
        out.push_back(event->type + " " + payload->profile.name);
      } else if (event->type == kEventAgentInfoUpdated) {
        out.push_back(event->type);
      }
    }
    return out;
  }

  // Node-1's identity files from the runtime fixture's folder, written as the user where they
  // are missing (a planted file stays), then the real runtime dialing through loopback.
  base::Result<ProfileRuntimePtr> BuildRuntime(const profshared::Context& pctx,
                                               const profshared::ProfileDBO& dbo) {
    const filestore::RuntimePaths paths = pctx.Paths().RuntimePaths(dbo.id);
    for (const std::string* path :
         {&paths.manifest_path, &paths.identity_private_key_path, &paths.identity_public_key_path,
          &paths.node_private_key_path, &paths.node_certificate_path}) {
      if (std::filesystem::exists(*path)) continue;
      const std::string name = std::filesystem::path(*path).filename().string();
      CV_RETURN_IF_ERROR(paths.write_file(*path, runshared::testing::ReadWholeFile(Path(name))));
    }
    return NewProfileRuntime(pctx, dbo, UplinkOptions());
  }
  SubjectHomes homes_;
  base::Json welcome_;
  std::unique_ptr<ProfilesManagerMultiUser> multi_;
};

}  // namespace cv::profiles::testing
