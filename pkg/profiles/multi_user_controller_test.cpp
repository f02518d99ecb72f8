// The multi-user manager over real profile runtimes against the test controller: deletion of an
// active profile, reset around a runtime that failed, a user's link in place of a running
// runtime's state folder, and a runtime held in its set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/profiles/multi_user_controller_testing.h"
#include "pkg/profiles/profstore/store.h"

namespace cv::profiles {
namespace {

using testing::kSubjectA;
using testing::kSubjectB;

class MultiUserControllerTest : public testing::MultiUserControllerFixture {
 protected:
  std::vector<std::string> ListNames(const std::string& subject) {
    std::vector<std::string> names;
    base::Result<std::vector<profshared::ProfileBrief>> briefs = multi_->ListProfiles(As(subject));
    EXPECT_TRUE(briefs.ok()) << briefs.error().Message();
    if (briefs.ok()) {
      for (const auto& brief : *briefs) names.push_back(brief.name);
    }
    return names;
  }
  // A stored regular profile of the subject, made before the manager starts.
  profshared::ProfileDBO StoredProfile(const std::string& subject, const std::string& name) {
    profstore::Store store;
    base::Result<profshared::ProfileDBO> made = store.Create(*homes_.ContextOf(subject), name, "");
    EXPECT_TRUE(made.ok()) << made.error().Message();
    return made.ok() ? *made : profshared::ProfileDBO{};
  }
  // Runs the shell script as user A in A's data folder.
  void AsUserA(const std::string& script) {
    const std::string command =
        fmt::format("cd '{}' && setpriv --reuid 61001 --regid 61001 --clear-groups sh -c '{}'",
                    homes_.DataDir("a"), script);
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }
};

// The controller never closes a full-mode connection after "Unregister" (nor answers there):
// deleting the active used profile still succeeds within the default deadlines, asked on a
// registration check, with the manager's events in order.
TEST_F(MultiUserControllerTest, DeletingTheActiveProfileUnregistersOnARegistrationCheck) {
  StartControllerFor("check-only");
  ASSERT_FALSE(HasFatalFailure());
  ProfilesManagerMultiUser& m = StartMultiUserManager();
  const std::string id = Join(kSubjectA);
  ASSERT_FALSE(HasFailure());
  Events();

  base::Error err = m.DeleteProfile(As(kSubjectA), id, {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ConnectionModeOf(Received("Unregister", 0)), "registrationCheck");
  // The translator adds its own snapshots of the runtime's changes from its thread (and the
  // tables drop a repeated one), so the updates fall anywhere among the manager's events; of
  // those, the use ends, then the profile.
  const std::vector<std::string> events = Events();
  const std::vector<std::string> updates{"agent.info.updated", "profile.updated Blue"};
  std::vector<std::string> own;
  for (const std::string& event : events) {
    if (std::find(updates.begin(), updates.end(), event) == updates.end()) own.push_back(event);
  }
  ASSERT_GE(own.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(own.end() - 2, own.end()),
            (std::vector<std::string>{"profile.unused Blue", "profile.deleted Blue"}));
  for (const std::string& update : updates) {
    EXPECT_NE(std::find(events.begin(), events.end(), update), events.end()) << update;
  }
  EXPECT_TRUE(ListNames(kSubjectA).empty());
  EXPECT_FALSE(std::filesystem::exists(homes_.DataDir("a") + "/profiles/" + id));
  EXPECT_FALSE(std::filesystem::exists(homes_.DataDir("a") + "/used-profile"));
}

// A profile whose runtime fails on its broken manifest is skipped at start while its sibling
// loads; the user's reset removes both and the standby profile.
TEST_F(MultiUserControllerTest, ResetRemovesAProfileWhoseRuntimeFailedAndTheStandby) {
  StartControllerFor();
  ASSERT_FALSE(HasFatalFailure());
  StoredProfile(kSubjectA, "Fine");
  const profshared::ProfileDBO broken = StoredProfile(kSubjectA, "Broken");
  const filestore::RuntimePaths paths =
      homes_.ContextOf(kSubjectA)->Paths().RuntimePaths(broken.id);
  ASSERT_FALSE(paths.write_file(paths.manifest_path, "nodeId: [unclosed\n"));
  ProfilesManagerMultiUser& m = StartMultiUserManager();
  EXPECT_EQ(ListNames(kSubjectA), std::vector<std::string>{"Fine"});
  EXPECT_TRUE(profiles_log_.Contains("Instantiating profile \"" + broken.id + "\""));
  base::Result<profshared::Profile> standby = m.GetStandbyProfile(As(kSubjectA), "");
  ASSERT_TRUE(standby.ok()) << standby.error().Message();
  Events();

  base::Error err = m.Reset(As(kSubjectA));
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> deleted;
  for (const std::string& e : Events()) {
    if (e.starts_with("profile.deleted")) deleted.push_back(e);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"profile.deleted Broken", "profile.deleted Fine"}));
  EXPECT_TRUE(ListNames(kSubjectA).empty());
  EXPECT_TRUE(homes_.List(homes_.DataDir("a") + "/profiles").empty());
}

// The user puts a link to a root-owned folder in place of a running runtime's "state" folder:
// the registration written there as the user fails, the folder stays as it was, and the other
// user is served.
TEST_F(MultiUserControllerTest, AStateLinkUnderARunningRuntimeReachesNothingOfRoots) {
  StartControllerFor();
  ASSERT_FALSE(HasFatalFailure());
  StoredProfile(kSubjectB, "Green");
  ProfilesManagerMultiUser& m = StartMultiUserManager();
  base::Result<profshared::Profile> standby = m.GetStandbyProfile(As(kSubjectA), "");
  ASSERT_TRUE(standby.ok()) << standby.error().Message();
  uplink_log_.Await("info This node is not registered yet");
  AsUserA(
      fmt::format("mv profiles/{0}/state profiles/{0}/state.old && ln -s {1} profiles/{0}/state",
                  standby->id, homes_.Path("canary")));

  controller_->Send("register node-1");
  runtime_log_.Await("Cannot update registration");
  homes_.ExpectCanaryUnchanged();
  EXPECT_EQ(ListNames(kSubjectB), std::vector<std::string>{"Green"});
  base::Result<profshared::Profile> still = m.GetStandbyProfile(As(kSubjectA), "");
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_FALSE(still->registration.is_registered);
}

// A runtime held in its components' set-up holds up only its own user's standby request: the
// other user's listing asks its own runtime meanwhile.
TEST_F(MultiUserControllerTest, ARuntimeHeldInSetUpDelaysNoOtherUsersListing) {
  StartControllerFor();
  ASSERT_FALSE(HasFatalFailure());
  StoredProfile(kSubjectB, "Green");
  ProfilesManagerMultiUser& m = StartMultiUserManager();
  testing::ComponentSetupGate().Arm(kSubjectA);
  std::jthread standby([&] { m.GetStandbyProfile(As(kSubjectA), "").error().IgnoreError(); });
  const bool entered = testing::ComponentSetupGate().AwaitEntered();
  std::future<std::vector<std::string>> listing =
      std::async(std::launch::async, [&] { return ListNames(kSubjectB); });
  const bool went_on = listing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opened before any check can end the test, so the standby request ends too.
  testing::ComponentSetupGate().Open();
  ASSERT_TRUE(entered) << "no set-up of A's runtime came";
  EXPECT_TRUE(went_on);
  EXPECT_EQ(listing.get(), std::vector<std::string>{"Green"});
}

}  // namespace
}  // namespace cv::profiles
