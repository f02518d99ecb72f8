// File actions in a user's home as the user: a link the user planted leads only where the user
// may go, and whatever the agent creates there belongs to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/filestore/files.h"
#include "pkg/filestore/paths.h"
#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

constexpr uid_t kUserUid = 61001;
const std::string kSubject = "61001";

class UserFilesTest : public testing::FilestoreTest {
 protected:
  void SetUp() override {
    FilestoreTest::SetUp();
    if (IsSkipped()) return;
    Chmod(Path("users"), 0755);
    data_ = Path("users/a/AppData/Local/Corvanet");
    std::filesystem::create_directories(data_);
    for (const char* dir : {"users/a", "users/a/AppData", "users/a/AppData/Local",
                            "users/a/AppData/Local/Corvanet"}) {
      Chown(Path(dir), kUserUid);
      Chmod(Path(dir), 0700);
    }
    // Root's own folder, which no user may touch.
    std::filesystem::create_directory(Path("canary"));
    WriteText(Path("canary/keep"), "SECRET");
    Chmod(Path("canary"), 0700);
    Chmod(Path("canary/keep"), 0600);
  }

  // As the user would: the data folder's entry name replaced by a link to target.
  void PlantLink(const std::string& name, const std::string& target) {
    std::filesystem::create_directory_symlink(target, data_ + "/" + name);
    ASSERT_EQ(::lchown((data_ + "/" + name).c_str(), kUserUid, kUserUid), 0);
  }

  void ExpectCanaryUnchanged() {
    EXPECT_EQ(List(Path("canary")), std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadText(Path("canary/keep")), "SECRET");
  }

  std::string data_;
};

TEST_F(UserFilesTest, CreatedFoldersAndFilesBelongToTheUser) {
  ASSERT_FALSE(EnsureProtectedUserDirExists(kSubject, data_ + "/profiles/p1/state"));
  ASSERT_FALSE(WriteUserFile(kSubject, data_ + "/profiles/p1/state/x.json", "{}"));
  ASSERT_FALSE(WriteUserFile(kSubject, data_ + "/used-profile", "p1\n"));

  for (const char* path : {"profiles", "profiles/p1", "profiles/p1/state",
                           "profiles/p1/state/x.json", "used-profile"}) {
    SCOPED_TRACE(path);
    struct stat st = Stat(data_ + "/" + path);
    EXPECT_EQ(st.st_uid, kUserUid);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
  }
  // The thread is root again afterwards.
  WriteText(Path("after"), "x");
  EXPECT_EQ(Stat(Path("after")).st_uid, 0u);
}

TEST_F(UserFilesTest, LinksToRootsFolderLeadNowhere) {
  struct Case {
    std::string name;
    std::function<base::Error()> act;
  };
  const Case cases[] = {
      {"write through a linked folder",
       [&] { return WriteUserFile(kSubject, data_ + "/profiles/keep", "overwritten"); }},
      {"make folders through a linked folder",
       [&] { return EnsureProtectedUserDirExists(kSubject, data_ + "/profiles/new/state"); }},
      {"delete through a linked folder",
       [&] { return DeleteUserFile(kSubject, data_ + "/profiles/keep"); }},
      {"read through a linked folder",
       [&] { return ReadSubjectFile(kSubject, data_ + "/profiles/keep").error(); }},
      {"read a linked file", [&] { return ReadSubjectFile(kSubject, data_ + "/file").error(); }},
      {"a profile's runtime deletes through a linked folder",
       [&] {
         SubjectPaths subject;
         subject.subject = kSubject;
         subject.profiles_dir = data_ + "/profiles";
         return subject.RuntimePaths("p1").delete_file(data_ + "/profiles/keep");
       }},
      {"a profile's runtime writes through a linked folder",
       [&] {
         SubjectPaths subject;
         subject.subject = kSubject;
         subject.profiles_dir = data_ + "/profiles";
         return subject.RuntimePaths("p1").write_file(data_ + "/profiles/keep", "x");
       }},
  };
  PlantLink("profiles", Path("canary"));
  std::filesystem::create_symlink(Path("canary/keep"), data_ + "/file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.act());
    ExpectCanaryUnchanged();
  }
}

TEST_F(UserFilesTest, RemoveUserTreeRemovesLinksNotWhatTheyPointTo) {
  const std::string profile = data_ + "/profiles/p1";
  ASSERT_FALSE(EnsureProtectedUserDirExists(kSubject, profile + "/state/deep"));
  ASSERT_FALSE(WriteUserFile(kSubject, profile + "/state/deep/x", "1"));
  std::filesystem::create_directory_symlink(Path("canary"), profile + "/state/link");
  std::filesystem::create_symlink(Path("canary/keep"), profile + "/file-link");

  ASSERT_FALSE(RemoveUserTree(kSubject, profile));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(profile)));
  ExpectCanaryUnchanged();

  // The folder itself a link: only the link goes.
  PlantLink("profiles/p2", Path("canary"));
  ASSERT_FALSE(RemoveUserTree(kSubject, data_ + "/profiles/p2"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ + "/profiles/p2")));
  ExpectCanaryUnchanged();

  EXPECT_FALSE(RemoveUserTree(kSubject, data_ + "/profiles/missing"));
}

TEST_F(UserFilesTest, ReadSubjectFileWantsASmallRegularFile) {
  WriteText(data_ + "/small", "12345");
  Chown(data_ + "/small", kUserUid);
  ASSERT_EQ(::mkfifo((data_ + "/fifo").c_str(), 0600), 0);
  Chown(data_ + "/fifo", kUserUid);

  base::Result<std::string> exact = ReadSubjectFile(kSubject, data_ + "/small", 5);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(*exact, "12345");
  EXPECT_FALSE(ReadSubjectFile(kSubject, data_ + "/small", 4).ok());
  EXPECT_FALSE(ReadSubjectFile(kSubject, data_ + "/fifo", 4).ok());
  EXPECT_FALSE(ReadSubjectFile("not-a-uid", data_ + "/small").ok());
}

}  // namespace
}  // namespace cv::filestore
