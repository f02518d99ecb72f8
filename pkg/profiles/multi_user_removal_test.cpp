#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/multi_user_testing.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::profiles {
namespace {

using profshared::ErrNoActiveProfile;
using profshared::ErrNoProfileInUse;
using profshared::ErrProfileNotFound;
using testing::kSubjectA;
using testing::kSubjectB;

using MultiUserRemovalTest = testing::MultiUserTest;

TEST_F(MultiUserRemovalTest, DeletingTheActiveUsedProfileUnregistersAndAnnouncesInOrder) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  ASSERT_TRUE(m.GetActiveProfile(As(kSubjectA)).ok());
  std::shared_ptr<testing::FakeProfileRuntime> fake = Fake(kSubjectA, red);
  Events();

  ASSERT_FALSE(m.DeleteProfile(As(kSubjectA), red, {}));
  const std::vector<std::string> calls = fake->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Unregister"), calls.end());
  EXPECT_EQ(calls.back(), "WaitStopped");
  std::vector<std::string> events = Events();
  std::vector<std::string> want = {"agent.info.updated", "profile.updated Red",
                                   "profile.unused Red", "profile.deleted Red"};
  // The translator may add its own snapshots of the runtime's changes anywhere (a
  // "profile.updated" before the manager's own, say); the manager's events come in this order
  // among them.
  auto next = events.begin();
  for (const std::string& e : want) {
    next = std::find(next, events.end(), e);
    ASSERT_NE(next, events.end()) << e << " missing in order from "
                                  << ::testing::PrintToString(events);
    ++next;
  }
  EXPECT_TRUE(base::Is(m.GetUsedProfile(As(kSubjectA)).error(), ErrNoProfileInUse));
  EXPECT_TRUE(base::Is(m.GetActiveProfile(As(kSubjectA)).error(), ErrNoActiveProfile));
  EXPECT_FALSE(std::filesystem::exists(DataDir("a") + "/profiles/" + red));
  EXPECT_FALSE(std::filesystem::exists(DataDir("a") + "/used-profile"));
}

TEST_F(MultiUserRemovalTest, AnUnreachableControllerKeepsTheProfileUnlessDeletedLocally) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  std::shared_ptr<testing::FakeProfileRuntime> fake = Fake(kSubjectA, red);
  fake->SetUnregisterError(base::Error::New("controller unreachable"));

  EXPECT_EQ(m.DeleteProfile(As(kSubjectA), red, {}).Message(),
            "unregistering profile: controller unreachable");
  EXPECT_EQ(ListNames(kSubjectA), std::vector<std::string>{"Red"});

  const std::size_t asked = fake->Calls().size();
  ASSERT_FALSE(m.DeleteProfile(As(kSubjectA), red, {.force_local = true}));
  const std::vector<std::string> calls = fake->Calls();
  EXPECT_EQ(std::count(calls.begin() + asked, calls.end(), "Unregister"), 0);
  EXPECT_TRUE(ListNames(kSubjectA).empty());
  EXPECT_FALSE(std::filesystem::exists(DataDir("a") + "/profiles/" + red));
}

TEST_F(MultiUserRemovalTest, AnUnregisteredProfileIsDeletedByTheWatcher) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  base::Result<profshared::Profile> got = m.UnregisterProfile(As(kSubjectA), red);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  AwaitEvent(kEventProfileDeleted, kSubjectA, red);
  EXPECT_TRUE(base::Is(m.GetProfile(As(kSubjectA), red).error(), ErrProfileNotFound));
}

// A welcome of another organisation ends the registration and records the new one in one step;
// the watcher that reads the end finds the node registered again and keeps the profile.
TEST_F(MultiUserRemovalTest, AProfileRegisteredAgainOutlivesTheEndOfItsOldRegistration) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  std::shared_ptr<testing::FakeProfileRuntime> fake = Fake(kSubjectA, red);
  fake->SetRegistered(true, "Blue");
  fake->AnnounceRegistration(false);
  // The watcher reads its events in order: once a later join is done, the end was read.
  Join(kSubjectB, "Green");
  EXPECT_EQ(ListNames(kSubjectA), std::vector<std::string>{"Red"});
  const std::vector<std::string> calls = fake->Calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Unregister"), calls.end());
  EXPECT_TRUE(std::filesystem::exists(DataDir("a") + "/profiles/" + red));
  EXPECT_TRUE(m.GetProfile(As(kSubjectA), red).ok());
}

TEST_F(MultiUserRemovalTest, ResetRemovesEveryProfileOfTheUserOnly) {
  Restart();
  Join(kSubjectA, "Red");
  Join(kSubjectA, "Blue");
  const std::string b1 = Join(kSubjectB, "Green");
  std::shared_ptr<profshared::Context> pctx = ContextOf(kSubjectA);
  profstore::Store store;
  ASSERT_TRUE(store.Create(*pctx, "Broken", "").ok());
  FailBuildsNamed("Broken");
  ProfilesManagerMultiUser& again = Restart();
  const std::string standby = again.GetStandbyProfile(As(kSubjectA), "")->id;
  Events();

  ASSERT_FALSE(again.Reset(As(kSubjectA)));
  std::vector<std::string> deleted;
  for (const std::string& e : Events()) {
    if (e.starts_with("profile.deleted")) deleted.push_back(e);
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"profile.deleted Blue", "profile.deleted Broken",
                                               "profile.deleted Red"}));
  EXPECT_TRUE(ListNames(kSubjectA).empty());
  EXPECT_TRUE(List(DataDir("a") + "/profiles").empty());
  EXPECT_NE(again.GetStandbyProfile(As(kSubjectA), "")->id, standby) << "the standby went too";
  EXPECT_EQ(ListNames(kSubjectB), std::vector<std::string>{"Green"});
  EXPECT_TRUE(again.GetProfile(As(kSubjectB), b1).ok());
}

}  // namespace
}  // namespace cv::profiles
