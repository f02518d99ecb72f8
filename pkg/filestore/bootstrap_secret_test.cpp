#include "pkg/filestore/bootstrap_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

using BootstrapSecretTest = testing::FilestoreTest;

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST_F(BootstrapSecretTest, FirstRunCreatesTheSecretAndLaterRunsReuseIt) {
  base::Result<std::string> secret = ReadOrCreateBootstrapSecret("0");
  ASSERT_TRUE(secret.ok()) << secret.error().Message();

  EXPECT_EQ(secret->size(), 43u);
  EXPECT_EQ(secret->find_first_not_of(kBase64UrlAlphabet), std::string::npos) << *secret;
  const std::string data_root = Path("home/AppData/Local/Corvanet");
  EXPECT_EQ(ReadText(data_root + "/bootstrap.secret"), *secret);
  EXPECT_EQ(Stat(data_root + "/bootstrap.secret").st_mode & 07777, 0600u);
  EXPECT_EQ(List(data_root), std::vector<std::string>{"bootstrap.secret"});

  base::Result<std::string> again = ReadOrCreateBootstrapSecret("0");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *secret);
}

TEST_F(BootstrapSecretTest, EmptySecretFileIsMovedAsideAndReplaced) {
  const std::string path = Path("home/AppData/Local/Corvanet/bootstrap.secret");
  WriteText(path, "");
  WriteText(path + ".replaced", "an older one");

  base::Result<std::string> secret = ReadOrCreateBootstrapSecret("0");
  ASSERT_TRUE(secret.ok()) << secret.error().Message();

  EXPECT_EQ(secret->size(), 43u);
  EXPECT_EQ(ReadText(path), *secret);
  EXPECT_EQ(ReadText(path + ".replaced"), "");
}

TEST_F(BootstrapSecretTest, UnreadableSecretFileStopsTheClient) {
  const std::string path = Path("home/AppData/Local/Corvanet/bootstrap.secret");
  std::filesystem::create_directories(path);  // a folder cannot be read as a file

  base::Result<std::string> secret = ReadOrCreateBootstrapSecret("0");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().Message(), "read " + path + ": is a directory");
}

// Users' homes under the test's users root, each with a data root owned by one uid.
class UsersTest : public BootstrapSecretTest {
 protected:
  // A home whose data root belongs to folder_uid, holding a secret file owned by file_uid.
  void AddUser(const std::string& name, uid_t folder_uid, const std::string& secret,
               uid_t file_uid) {
    const std::string data_root = DataRoot(name);
    WriteText(data_root + "/bootstrap.secret", secret);
    Chown(data_root, folder_uid);
    Chown(data_root + "/bootstrap.secret", file_uid);
  }

  std::string DataRoot(const std::string& name) const {
    return Path("users/" + name + "/AppData/Local/Corvanet");
  }

  void SetUp() override {
    BootstrapSecretTest::SetUp();
    if (IsSkipped()) return;
    AddUser("alice", 54321, "secret-a", 54321);
    AddUser("bob", 54322, "secret-b", 54322);
    AddUser("carol", 54323, "", 54323);                       // empty: not a known user
    std::filesystem::create_directories(Path("users/dave"));  // no secret file
    // Copied into erin's folder by erin: it is erin's now.
    AddUser("erin", 54325, "secret-e", 54325);
    // Planted by another user (or root) in frank's folder.
    AddUser("frank", 54326, "secret-f", 54321);
    // A link in gina's folder to a file with a secret of its own.
    std::filesystem::create_directories(DataRoot("gina"));
    WriteText(Path("elsewhere/secret"), "secret-g");
    Chown(Path("elsewhere/secret"), 54327);
    std::filesystem::create_symlink(Path("elsewhere/secret"),
                                    DataRoot("gina") + "/bootstrap.secret");
    Chown(DataRoot("gina"), 54327);
    Chown(DataRoot("gina") + "/bootstrap.secret", 54327);
    // A linked folder below hank's home.
    std::filesystem::create_directories(Path("users/hank/AppData"));
    AddUser("../elsewhere/hank", 54328, "secret-h", 54328);
    std::filesystem::create_directory_symlink(Path("elsewhere/hank/AppData/Local"),
                                              Path("users/hank/AppData/Local"));
    Chown(Path("users/hank/AppData"), 54328);
    // A FIFO must neither match nor hang the scan.
    std::filesystem::create_directories(DataRoot("ivan"));
    ASSERT_EQ(::mkfifo((DataRoot("ivan") + "/bootstrap.secret").c_str(), 0600), 0);
    Chown(DataRoot("ivan"), 54329);
    Chown(DataRoot("ivan") + "/bootstrap.secret", 54329);
    WriteText(Path("users/plain-file"), "not a home");
  }
};

TEST_F(UsersTest, SecretsResolveToTheOwnersOfTheirFiles) {
  struct Case {
    std::string name;
    std::string secret;
    std::string want_subject;  // empty: want_error
    std::string want_error;
  };
  const Case cases[] = {
      {"alice", "secret-a", "54321", ""},
      {"bob", "secret-b", "54322", ""},
      {"copy owned by the folder's owner", "secret-e", "54325", ""},
      {"trailing line end", "secret-a\n", "", "secret not found"},
      {"prefix of a secret", "secret-", "", "secret not found"},
      {"other case", "SECRET-A", "", "secret not found"},
      {"file owned by someone else than its folder", "secret-f", "", "secret not found"},
      {"secret file is a link", "secret-g", "", "secret not found"},
      {"folder below the home is a link", "secret-h", "", "secret not found"},
      {"empty secret", "", "", "empty secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> subject = ResolveSubjectBySecret(c.secret);
    if (c.want_error.empty()) {
      ASSERT_TRUE(subject.ok()) << subject.error().Message();
      EXPECT_EQ(*subject, c.want_subject);
    } else {
      ASSERT_FALSE(subject.ok()) << *subject;
      EXPECT_EQ(subject.error().Message(), c.want_error);
    }
  }
}

TEST_F(UsersTest, SubjectsAreTheOwnersOfNonEmptySecretFiles) {
  base::Result<std::vector<std::string>> subjects = GetSubjects();
  ASSERT_TRUE(subjects.ok()) << subjects.error().Message();
  EXPECT_EQ(*subjects, (std::vector<std::string>{"54321", "54322", "54325"}));
}

TEST_F(UsersTest, UnreadableUsersRoot) {
  SetFolderSettings({.program_data_dir = Path("programdata"), .users_root = Path("missing")});
  base::Result<std::string> subject = ResolveSubjectBySecret("secret-a");
  ASSERT_FALSE(subject.ok());
  EXPECT_EQ(subject.error().Message(), "secret not found");
  base::Result<std::vector<std::string>> subjects = GetSubjects();
  ASSERT_FALSE(subjects.ok());
  EXPECT_EQ(subjects.error().Message(), "cannot read user root");
}

}  // namespace
}  // namespace cv::filestore
