#include "pkg/profiles/multi_user_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "logging/stream.h"
#include "pkg/profiles/multi_user_testing.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::profiles {
namespace {

using profshared::ErrNoActiveProfile;
using profshared::ErrNotOnBehalfOfAnyUser;
using profshared::ErrProfileNotFound;
using testing::kSubjectA;
using testing::kSubjectB;

using MultiUserManagerTest = testing::MultiUserTest;

TEST_F(MultiUserManagerTest, StandbyProfileFollowsTheControllerHost) {
  ProfilesManagerMultiUser& m = Restart();
  base::Result<profshared::Profile> first = m.GetStandbyProfile(As(kSubjectA), " ");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->controller, "controller.test");
  EXPECT_EQ(first->name, "New Corva");
  EXPECT_EQ(m.GetStandbyProfile(As(kSubjectA), "controller.test")->id, first->id);
  EXPECT_EQ(m.GetStandbyProfile(As(kSubjectA), "")->id, first->id);

  base::Result<profshared::Profile> other = m.GetStandbyProfile(As(kSubjectA), "other.test:8443");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_NE(other->id, first->id);
  EXPECT_FALSE(std::filesystem::exists(DataDir("a") + "/profiles/" + first->id));
  EXPECT_TRUE(std::filesystem::exists(DataDir("a") + "/profiles/" + other->id));

  // Hidden from everything that takes an id or a name.
  EXPECT_TRUE(ListNames(kSubjectA).empty());
  EXPECT_TRUE(base::Is(m.GetProfile(As(kSubjectA), other->id).error(), ErrProfileNotFound));
  EXPECT_TRUE(base::Is(m.GetProfileByName(As(kSubjectA), "New Corva").error(), ErrProfileNotFound));

  for (const char* host :
       {"evil.test/path?x=", "a b", "host:0", "[::1", "user@host", "..", "-a.test"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(m.GetStandbyProfile(As(kSubjectA), host).error().Message(),
              fmt::format("invalid controller host {}", base::Quote(host)));
  }
  EXPECT_EQ(m.GetStandbyProfile(As(kSubjectA), "[::1]:443")->controller, "[::1]:443");
}

TEST_F(MultiUserManagerTest, PromotionNamesUsesAndAnnouncesTheProfile) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string blue = Join(kSubjectA, "Blue");
  const std::string blue2 = Join(kSubjectA, " Blue ");
  Events();

  base::Result<profshared::Profile> standby = m.GetStandbyProfile(As(kSubjectA), "");
  ASSERT_TRUE(standby.ok());
  Fake(kSubjectA, standby->id)->SetRegistered(true, "Blue");
  AwaitEvent(kEventProfileCreated, kSubjectA, standby->id);
  // The registered profile's own state updates may come at any point beside these.
  std::vector<std::string> announced = Events();
  std::erase_if(announced, [](const std::string& e) { return e.starts_with("profile.updated "); });
  EXPECT_EQ(announced, (std::vector<std::string>{"profile.unused Blue (2)", "profile.used Blue (3)",
                                                 "profile.created Blue (3)"}));
  EXPECT_EQ(ListNames(kSubjectA), (std::vector<std::string>{"Blue", "Blue (2)", "Blue (3)"}));
  EXPECT_EQ(m.GetUsedProfile(As(kSubjectA))->id, standby->id);
  EXPECT_NE(m.GetStandbyProfile(As(kSubjectA), "")->id, standby->id) << "a fresh standby";
  EXPECT_NE(blue, blue2);
}

TEST_F(MultiUserManagerTest, OnlyTheFirstRegisteredProfileOnTheMachineComesUpByItself) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  base::Result<profshared::Profile> active = m.GetActiveProfile(As(kSubjectA));
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->id, a1);
  EXPECT_TRUE(Fake(kSubjectA, a1)->IsUp());

  const std::string b1 = Join(kSubjectB, "Green");
  EXPECT_TRUE(base::Is(m.GetActiveProfile(As(kSubjectB)).error(), ErrNoActiveProfile));
  EXPECT_FALSE(Fake(kSubjectB, b1)->IsUp());
  EXPECT_TRUE(Fake(kSubjectA, a1)->IsUp());
}

TEST_F(MultiUserManagerTest, ActivationTakesDownAnotherUsersProfile) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  const std::string b1 = Join(kSubjectB, "Green");
  EXPECT_EQ(recorder_->LastActive(kSubjectA), a1);

  base::Result<profshared::Profile> b = m.ActivateProfile(As(kSubjectB), b1);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(b->is_active);
  EXPECT_TRUE(Fake(kSubjectB, b1)->IsUp());
  EXPECT_FALSE(Fake(kSubjectA, a1)->IsUp());
  EXPECT_TRUE(base::Is(m.GetActiveProfile(As(kSubjectA)).error(), ErrNoActiveProfile));
  EXPECT_EQ(recorder_->LastActive(kSubjectA), "<none>");
  EXPECT_EQ(recorder_->LastActive(kSubjectB), b1);
  EXPECT_EQ(m.GetAgentInfo(As(kSubjectA))->status, "Down");
  EXPECT_EQ(m.GetAgentInfo(As(kSubjectB))->status, "Up");

  // Once more: nothing to do, nothing published.
  Events();
  EXPECT_TRUE(m.ActivateProfile(As(kSubjectB), b1).ok());
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(MultiUserManagerTest, EachUserSeesOnlyTheirOwnProfilesInByteOrder) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string alpha = Join(kSubjectA, "alpha");
  const std::string zeta = Join(kSubjectA, "Zeta");
  const std::string b1 = Join(kSubjectB, "Mine");
  EXPECT_EQ(ListNames(kSubjectA), (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(ListNames(kSubjectB), std::vector<std::string>{"Mine"});
  for (const std::string& id : {b1}) {
    EXPECT_TRUE(base::Is(m.GetProfile(As(kSubjectA), id).error(), ErrProfileNotFound));
    EXPECT_TRUE(base::Is(m.ActivateProfile(As(kSubjectA), id).error(), ErrProfileNotFound));
    EXPECT_TRUE(base::Is(m.DeleteProfile(As(kSubjectA), id, {}), ErrProfileNotFound));
    EXPECT_TRUE(base::Is(m.GetProfileAllNodes(As(kSubjectA), id).error(), ErrProfileNotFound));
  }
  EXPECT_TRUE(base::Is(m.GetProfileByName(As(kSubjectA), "Mine").error(), ErrProfileNotFound));
  EXPECT_EQ(m.GetProfileByName(As(kSubjectA), "Zeta")->id, zeta);
  EXPECT_TRUE(m.GetProfileAllNodes(As(kSubjectA), alpha).ok());
}

TEST_F(MultiUserManagerTest, ARequestWithoutSubjectActsForNobody) {
  ProfilesManagerMultiUser& m = Restart();
  const base::Context none = base::Background();
  EXPECT_TRUE(base::Is(m.ListProfiles(none).error(), ErrNotOnBehalfOfAnyUser));
  EXPECT_TRUE(base::Is(m.GetStandbyProfile(none, "").error(), ErrNotOnBehalfOfAnyUser));
  EXPECT_TRUE(base::Is(m.GetProfileRoutes(none, "x").error(), ErrNotOnBehalfOfAnyUser));
  EXPECT_TRUE(base::Is(m.Reset(none), ErrNotOnBehalfOfAnyUser));
  base::Result<runshared::RuntimeInfo> info = m.GetAgentInfo(none);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, "Error");
  EXPECT_EQ(info->error, "cannot get profile-management context: not on behalf of any user");
}

TEST_F(MultiUserManagerTest, DiagnosticsAndGatedQueriesWantTheActiveUpProfile) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  const std::string a2 = Join(kSubjectA, "Blue");
  ASSERT_TRUE(m.GetActiveProfile(As(kSubjectA)).ok());
  // a2 is registered but not active: diagnostics and the gates refuse it.
  EXPECT_TRUE(base::Is(m.GetProfileRoutes(As(kSubjectA), a2).error(), profshared::ErrProfileNotUp));
  EXPECT_TRUE(base::Is(m.GetProfileConnectivityTargets(As(kSubjectA), a2).error(),
                       profshared::ErrProfileNotUp));
  // a1 is active: the runtime answers (its diagnostics face is missing: "profile not up").
  EXPECT_TRUE(base::Is(m.GetProfileRoutes(As(kSubjectA), a1).error(), profshared::ErrProfileNotUp));
  EXPECT_TRUE(m.GetProfileAllNodes(As(kSubjectA), a1).ok());
}

TEST_F(MultiUserManagerTest, RestartBringsUsedProfilesBackAndNoneActive) {
  ProfilesManagerMultiUser* m = &Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  const std::string b1 = Join(kSubjectB, "Green");
  ASSERT_TRUE(m->GetActiveProfile(As(kSubjectA)).ok());

  m = &Restart();
  EXPECT_EQ(m->GetUsedProfile(As(kSubjectA))->id, a1);
  EXPECT_EQ(m->GetUsedProfile(As(kSubjectB))->id, b1);
  EXPECT_TRUE(base::Is(m->GetActiveProfile(As(kSubjectA)).error(), ErrNoActiveProfile));
  EXPECT_EQ(ListNames(kSubjectA), std::vector<std::string>{"Red"});
}

TEST_F(MultiUserManagerTest, RestartKeepsTheNewestStandbyRecordAndSkipsAFailingRuntime) {
  std::shared_ptr<profshared::Context> pctx = ContextOf(kSubjectA);
  profstore::Store store;
  auto standby = [&](const std::string& id, const char* updated, const char* created) {
    const std::string dir = pctx->Paths().profiles_dir + "/" + id;
    WriteText(dir + "/profile.json",
              fmt::format(R"({{"id":"{}","name":"New Corva","isStandby":true,"createdAt":"{}",)"
                          R"("updatedAt":"{}"}})",
                          id, created, updated));
    std::filesystem::create_directory(dir + "/state");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      Chown(entry.path(), profshared::testing::kUidA);
    }
    Chown(dir, profshared::testing::kUidA);
  };
  struct Case {
    std::string name;
    std::pair<const char*, const char*> first, second;  // updated, created
    bool second_stays;
  };
  const Case cases[] = {
      {"newer update",
       {"2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z"},
       {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z"},
       true},
      {"older update",
       {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z"},
       {"2024-01-02T00:00:00Z", "2024-01-01T00:00:00Z"},
       false},
      {"equal update, newer creation",
       {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z"},
       {"2024-01-03T00:00:00Z", "2024-01-02T00:00:00Z"},
       true},
      {"all equal: the greater id",
       {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z"},
       {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z"},
       true},
  };
  const std::string low = "AAAAAAAAAAAAAAAAAAAAAA", high = "BBBBBBBBBBBBBBBBBBBBBA";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& id : {low, high})
      std::filesystem::remove_all(pctx->Paths().profiles_dir + "/" + id);
    standby(low, c.first.first, c.first.second);
    standby(high, c.second.first, c.second.second);
    ProfilesManagerMultiUser& m = Restart();
    const std::string kept = c.second_stays ? high : low;
    const std::string gone = c.second_stays ? low : high;
    EXPECT_EQ(m.GetStandbyProfile(As(kSubjectA), "")->id, kept);
    EXPECT_FALSE(std::filesystem::exists(pctx->Paths().profiles_dir + "/" + gone));
  }

  // A failing runtime is left out; its siblings load.
  ASSERT_TRUE(store.Create(*pctx, "Broken", "").ok());
  ASSERT_TRUE(store.Create(*pctx, "Fine", "").ok());
  FailBuildsNamed("Broken");
  Restart();
  EXPECT_EQ(ListNames(kSubjectA), std::vector<std::string>{"Fine"});
  EXPECT_NE(capture_.Console().find("Instantiating profile"), std::string::npos);
}

TEST_F(MultiUserManagerTest, ARuntimeStuckInAConnectionReadHoldsNoOtherUserUp) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string a1 = Join(kSubjectA, "Red");
  const std::string b1 = Join(kSubjectB, "Green");
  std::shared_ptr<testing::FakeProfileRuntime> stuck = Fake(kSubjectA, a1);
  stuck->HoldConnectionReads();
  // B's activation asks every runtime for its connection and waits in A's.
  std::jthread activation([&] { m.ActivateProfile(As(kSubjectB), b1).error().IgnoreError(); });
  stuck->AwaitHeldRead();
  // Table writers and other users go on meanwhile; were the read made under the tables' lock,
  // they would wait for it, and the watchdog lets it go and fails.
  std::future<bool> others = std::async(std::launch::async, [&] {
    return m.GetStandbyProfile(As(kSubjectB), "").ok() &&
           ListNames(kSubjectB) == std::vector<std::string>{"Green"};
  });
  const bool went_on = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stuck->ReleaseConnectionReads();
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(others.get());
}

TEST_F(MultiUserManagerTest, RenameMovesTheProfileByName) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  Join(kSubjectA, "Blue");
  const std::string b1 = Join(kSubjectB, "Green");
  Events();
  struct Case {
    std::string name;
    std::optional<std::string> to;
    std::string want_error;  // empty: success
    std::string want_name;
    bool published;
  };
  const Case cases[] = {
      {"no name", std::nullopt, "", "Red", false},
      {"same name with blanks", " Red ", "", "Red", false},
      {"blank", "  ", "profile name must not be empty", "Red", false},
      {"taken", "Blue", "profile name already exists", "Red", false},
      {"case differs", "red", "", "red", true},
      {"standby's name", "New Corva", "", "New Corva", true},
      {"another user's name", "Green", "", "Green", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<profshared::Profile> got =
        m.UpdateProfile(As(kSubjectA), red, profshared::UpdateProfile{.name = c.to});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
    EXPECT_EQ(m.GetProfile(As(kSubjectA), red)->name, c.want_name);
    EXPECT_EQ(m.GetProfileByName(As(kSubjectA), c.want_name)->id, red);
    EXPECT_EQ(Events().size(), c.published ? 1u : 0u);
  }
  EXPECT_TRUE(base::Is(m.GetProfileByName(As(kSubjectA), "Red").error(), ErrProfileNotFound));
  EXPECT_TRUE(
      base::Is(m.UpdateProfile(As(kSubjectA), b1, {.name = "x"}).error(), ErrProfileNotFound));
}

// The instance text of a record of logger, made now.
std::string InstanceOf(const logging::Logger& logger) {
  auto [records, cancel] =
      logging::SubscribeWithOptions(base::Background(), 16, logging::kDebugLevel, {});
  logger.Info("instance probe");
  std::string instance = "<no record>";
  while (std::optional<logging::Record> record = records->TryRecv()) {
    if (record->message == "instance probe") instance = record->instance;
  }
  cancel();
  return instance;
}

// A promoted profile's runtime keeps its standby name; a rename gives it the new one, which the
// runtime's loggers made from then on carry.
TEST_F(MultiUserManagerTest, RenameGivesTheRuntimeItsNewName) {
  BuildContexts();
  ProfilesManagerMultiUser& m = Restart();
  const std::string id = Join(kSubjectA, "Blue");
  const std::shared_ptr<runshared::Context> context = RuntimeContextOf(kSubjectA, id);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(InstanceOf(context->RuntimeLogger("Runtime")), "New Corva");
  ASSERT_TRUE(m.UpdateProfile(As(kSubjectA), id, {.name = "Lab"}).ok());
  EXPECT_EQ(InstanceOf(context->RuntimeLogger("Runtime")), "Lab");
}

// A record built before a rename never follows the rename's record: the deactivation's record,
// held while it is being built as the profile is renamed, is not published after it.
TEST_F(MultiUserManagerTest, ARecordBuiltBeforeARenameIsNotPublishedAfterIt) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string id = Join(kSubjectA, "Blue");
  // Returns once the watcher's own activation is done (both take the operation lock).
  ASSERT_TRUE(m.ActivateProfile(As(kSubjectA), id).ok());
  Events();
  std::shared_ptr<testing::FakeProfileRuntime> fake = Fake(kSubjectA, id);
  fake->HoldNextIdentityRead();
  std::jthread deactivation([&] {
    base::Result<profshared::Profile> down = m.DeactivateProfile(As(kSubjectA), id, {});
    EXPECT_TRUE(down.ok()) << down.error().Message();
    EXPECT_EQ(down.ok() ? down->name : "", "Blue");
  });
  fake->AwaitHeldIdentityRead();
  ASSERT_TRUE(m.UpdateProfile(As(kSubjectA), id, {.name = "Lab"}).ok());
  fake->ReleaseIdentityRead();
  deactivation.join();
  EXPECT_EQ(Events(), (std::vector<std::string>{"agent.info.updated", "profile.updated Lab"}));
}

}  // namespace
}  // namespace cv::profiles
