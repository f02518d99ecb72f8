#include "pkg/filestore/paths.h"

#include <gtest/gtest.h>

#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

using PathsTest = testing::FilestoreTest;

// Uids without an account, so that homes are found through the users root.
constexpr uid_t kAliceUid = 54321;
constexpr uid_t kBobUid = 54322;

TEST_F(PathsTest, SystemPathsUseTheGivenFoldersProtected) {
  base::Result<SystemPaths> paths = GetSystemPaths(Path("etc"), Path("var/state"));
  ASSERT_TRUE(paths.ok()) << paths.error().Message();

  EXPECT_EQ(paths->config_dir, Path("etc"));
  EXPECT_EQ(paths->state_dir, Path("var/state"));
  EXPECT_EQ(paths->run_dir, Path("programdata/Corvanet/run"));
  for (const std::string& dir : {paths->config_dir, paths->state_dir}) {
    EXPECT_EQ(Stat(dir).st_mode & 07777, 0700u) << dir;
  }
  const RuntimePaths& runtime = paths->runtime_paths;
  EXPECT_EQ(runtime.profile_dir, "");
  EXPECT_EQ(runtime.profile_path, "");
  EXPECT_EQ(runtime.config_dir, Path("etc"));
  EXPECT_EQ(runtime.state_dir, Path("var/state"));
  EXPECT_EQ(runtime.manifest_path, Path("etc/manifest.yaml"));
  EXPECT_EQ(runtime.identity_private_key_path, Path("etc/identity-private.key"));
  EXPECT_EQ(runtime.identity_public_key_path, Path("etc/identity-public.key"));
  EXPECT_EQ(runtime.node_private_key_path, Path("etc/node.key"));
  EXPECT_EQ(runtime.node_certificate_path, Path("etc/node.cert"));

  ASSERT_FALSE(runtime.write_file(Path("var/state/reg.json"), "{}"));
  EXPECT_EQ(Stat(Path("var/state/reg.json")).st_mode & 07777, 0600u);
  base::Result<std::string> read = runtime.read_file(Path("var/state/reg.json"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "{}");
}

TEST_F(PathsTest, SystemPathsDefaultToTheSelectedFolders) {
  base::Result<SystemPaths> paths = GetSystemPaths("", "");
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_EQ(paths->config_dir, Path("programdata/Corvanet"));
  EXPECT_EQ(paths->state_dir, Path("programdata/Corvanet/state"));
  EXPECT_EQ(paths->runtime_paths.state_dir, paths->state_dir) << "no state sub-folder";
}

TEST_F(PathsTest, SubjectsFindTheirHomesThroughTheUsersRoot) {
  for (const auto& [name, uid] : {std::pair{"alice", kAliceUid}, std::pair{"bob", kBobUid}}) {
    const std::string data_root = Path(std::string("users/") + name + "/AppData/Local/Corvanet");
    std::filesystem::create_directories(data_root);
    Chown(data_root, uid);
  }
  std::filesystem::create_directory(Path("users/empty"));

  base::Result<SubjectPaths> bob = GetSubjectPaths("54322");
  ASSERT_TRUE(bob.ok()) << bob.error().Message();
  const std::string root = Path("users/bob/AppData/Local/Corvanet");
  EXPECT_EQ(bob->subject, "54322");
  EXPECT_EQ(bob->home_dir, Path("users/bob"));
  EXPECT_EQ(bob->config_dir, root);
  EXPECT_EQ(bob->state_dir, root + "/state");
  EXPECT_EQ(bob->bootstrap_path, root + "/bootstrap.secret");
  EXPECT_EQ(bob->used_profile_path, root + "/used-profile");
  EXPECT_EQ(bob->profiles_dir, root + "/profiles");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/state"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/profiles"));

  RuntimePaths profile = bob->RuntimePaths("p1");
  EXPECT_EQ(profile.profile_dir, root + "/profiles/p1");
  EXPECT_EQ(profile.profile_path, root + "/profiles/p1/profile.json");
  EXPECT_EQ(profile.manifest_path, root + "/profiles/p1/manifest.yaml");
  EXPECT_EQ(profile.node_certificate_path, root + "/profiles/p1/node.cert");
  EXPECT_EQ(profile.config_dir, root + "/profiles/p1");
  EXPECT_EQ(profile.state_dir, root + "/profiles/p1/state");
  EXPECT_FALSE(std::filesystem::exists(profile.profile_dir)) << "creates nothing";
  ASSERT_FALSE(profile.write_file(profile.state_dir + "/reg.json", "{}"));
  EXPECT_EQ(ReadText(profile.state_dir + "/reg.json"), "{}");
}

TEST_F(PathsTest, SubjectWithoutHomeFails) {
  struct Case {
    std::string subject;
    std::string want;
  };
  const Case cases[] = {{"", "empty subject"}, {"54323", "no home for subject 54323"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    base::Result<SubjectPaths> paths = GetSubjectPaths(c.subject);
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error().Message(), c.want);
  }
}

TEST(UserPathsTest, DataRootFilesUnderHome) {
  EXPECT_EQ(OsUserStatePath("/home/a"), "/home/a/AppData/Local/Corvanet/state");
  EXPECT_EQ(OsUserBootstrapSecret("/home/a/"), "/home/a/AppData/Local/Corvanet/bootstrap.secret");
  EXPECT_EQ(OsUserUsedProfile("/home/a"), "/home/a/AppData/Local/Corvanet/used-profile");
  EXPECT_EQ(OsUserProfiles("/home/a"), "/home/a/AppData/Local/Corvanet/profiles");
}

}  // namespace
}  // namespace cv::filestore
