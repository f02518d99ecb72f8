// What a user can plant in their own data folder reaches nothing of root's and no other user:
// each plant is made by the user themselves (setpriv), then the manager loads the homes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/multi_user_testing.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/utils/random.h"

namespace cv::profiles {
namespace {

using testing::kSubjectA;
using testing::kSubjectB;

class MultiUserAttackTest : public testing::MultiUserTest {
 protected:
  // Runs the shell script as user A in A's data folder.
  void AsUserA(const std::string& script) {
    const std::string command =
        fmt::format("cd '{}' && setpriv --reuid 61001 --regid 61001 --clear-groups sh -c '{}'",
                    DataDir("a"), script);
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
  }

  // A record text for the id; folder is its folder's name.
  static std::string Record(const std::string& id, const std::string& name) {
    return fmt::format(R"({{"id":"{}","name":"{}","controller":"controller.test",)"
                       R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}})",
                       id, name);
  }
  void PlantRecord(const std::string& folder, const std::string& text) {
    AsUserA(
        fmt::format("mkdir -p profiles/{0}/state && printf %s \"$0\" > profiles/{0}/profile.json",
                    folder) +
        "' '" + text);
  }

  void ExpectNoSecretAnywhere() {
    EXPECT_EQ(capture_.Console().find("SECRET"), std::string::npos);
    base::Result<std::vector<profshared::ProfileBrief>> briefs =
        manager_->ListProfiles(As(kSubjectA));
    if (briefs.ok()) {
      for (const auto& brief : *briefs) EXPECT_EQ(brief.name.find("SECRET"), std::string::npos);
    }
  }
};

TEST_F(MultiUserAttackTest, PlantedFoldersReachNothingOfRootsOrTheOtherUsers) {
  Restart();
  const std::string b1 = Join(kSubjectB, "Green");
  const std::string copied_b1_name = "Copy";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string warning;              // logged at start
    std::vector<std::string> want_a;  // A's listed profiles
  };
  const std::string id1 = utils::RandomOpaque(16), id2 = utils::RandomOpaque(16);
  const Case cases[] = {
      {"id climbing out",
       [&] { PlantRecord(id1, Record("../../../../canary", "Up")); },
       fmt::format("Ignoring profile folder \"{}\" of user \"61001\"", id1),
       {}},
      {"id differing from its folder",
       [&] { PlantRecord(id1, Record(id2, "Other")); },
       fmt::format("Ignoring profile folder \"{}\" of user \"61001\"", id1),
       {}},
      {"folder not an id",
       [&] { PlantRecord("..x", Record("..x", "Dots")); },
       "Ignoring profile folder \"..x\" of user \"61001\"",
       {}},
      {"the other user's id copied",
       [&] { PlantRecord(b1, Record(b1, copied_b1_name)); },
       "",
       {copied_b1_name}},
      {"record linked to root's secret",
       [&] {
         AsUserA(fmt::format("mkdir -p profiles/{0} && ln -s {1} profiles/{0}/profile.json", id1,
                             Path("canary/keep")));
       },
       "",
       {}},
      {"used profile climbing out",
       [&] { AsUserA("printf ../x > used-profile"); },
       "Ignoring used profile of user \"61001\": invalid profile id \"../x\"",
       {}},
      {"profiles folder linked to root's folder",
       [&] { AsUserA(fmt::format("rmdir profiles && ln -s {} profiles", Path("canary"))); },
       "Loading user profiles for \"61001\"",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(DataDir("a") + "/profiles");
    std::filesystem::remove(DataDir("a") + "/used-profile");
    AsUserA("mkdir profiles");
    c.plant();
    ProfilesManagerMultiUser& m = Restart();
    if (!c.warning.empty()) {
      EXPECT_NE(capture_.Console().find(c.warning), std::string::npos);
    }
    EXPECT_EQ(ListNames(kSubjectA), c.want_a);
    // The other user keeps their own profile and runtime.
    EXPECT_EQ(ListNames(kSubjectB), std::vector<std::string>{"Green"});
    base::Result<profshared::Profile> b = m.ActivateProfile(As(kSubjectB), b1);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->name, "Green");
    EXPECT_TRUE(Fake(kSubjectB, b1)->IsUp());
    if (std::shared_ptr<testing::FakeProfileRuntime> copy = Fake(kSubjectA, b1)) {
      EXPECT_FALSE(copy->IsUp());
      EXPECT_NE(copy, Fake(kSubjectB, b1));
    }
    // A's own operations leave root's files alone.
    m.GetStandbyProfile(As(kSubjectA), "").error().IgnoreError();  // may fail: folder linked
    m.Reset(As(kSubjectA)).IgnoreError();                          // likewise
    ExpectCanaryUnchanged();
    ExpectNoSecretAnywhere();
  }
}

TEST_F(MultiUserAttackTest, NoMoreThanThirtyTwoProfilesOfAUserAreLoaded) {
  for (int i = 0; i < 40; ++i) {
    const std::string id = utils::RandomOpaque(16);
    PlantRecord(id, Record(id, fmt::format("P{:02}", i)));
  }
  Restart();
  EXPECT_EQ(ListNames(kSubjectA).size(), static_cast<std::size_t>(kMaxProfilesPerUser));
  EXPECT_NE(capture_.Console().find("of user \"61001\": more than 32 profiles"), std::string::npos);
}

TEST_F(MultiUserAttackTest, SwappingTheProfilesFolderForALinkDuringWritesReachesNothing) {
  ProfilesManagerMultiUser& m = Restart();
  const std::string red = Join(kSubjectA, "Red");
  // The user swaps the profiles folder and a link to root's folder as fast as they can.
  const std::string script = fmt::format(
      "while :; do mv profiles real 2>/dev/null; ln -s {} profiles; rm -f profiles; "
      "mv real profiles 2>/dev/null; done",
      Path("canary"));
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::setpgid(0, 0);
    if (::chdir(DataDir("a").c_str()) != 0) ::_exit(1);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid", "61001", "--regid", "61001", "--clear-groups",
            "sh", "-c", script.c_str(), nullptr);
    ::_exit(1);
  }
  for (int i = 0; i < 20; ++i) {
    m.GetStandbyProfile(As(kSubjectA), i % 2 ? "one.test" : "two.test").error().IgnoreError();
    m.UpdateProfile(As(kSubjectA), red, {.name = fmt::format("Red {}", i)}).error().IgnoreError();
  }
  m.DeleteProfile(As(kSubjectA), red, {.force_local = true}).IgnoreError();  // may fail: raced
  ::kill(-swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  ExpectCanaryUnchanged();
  // Nothing under A's data folder belongs to anybody else.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DataDir("a"))) {
    EXPECT_EQ(Stat(entry.path()).st_uid, profshared::testing::kUidA) << entry.path();
  }
}

}  // namespace
}  // namespace cv::profiles
