#include "pkg/filestore/files.h"

#include <gtest/gtest.h>

#include "pkg/filestore/path_error.h"
#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

using FilesTest = testing::FilestoreTest;

constexpr uid_t kOtherUid = 54321;

TEST_F(FilesTest, AtomicWriteReplacesTheWholeFileWithMode0600) {
  const std::string path = Path("state/reg.json");
  std::filesystem::create_directory(Path("state"));
  ASSERT_FALSE(WriteFileAtomically(path, "a much longer first content"));
  Chmod(path, 0644);

  ASSERT_FALSE(WriteFileAtomically(path, "{}"));

  EXPECT_EQ(ReadText(path), "{}");
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  EXPECT_EQ(List(Path("state")), std::vector<std::string>{"reg.json"});
}

TEST_F(FilesTest, FailedAtomicWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<base::Error(const std::string& dir)> write;
    std::vector<std::string> want_entries;
  };
  const Case cases[] = {
      {"target is a folder",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/reg.json/inner");
         return WriteFileAtomically(dir + "/reg.json", "new");
       },
       {"old.json", "reg.json"}},
      {"folder is read-only for the writer",
       [](const std::string& dir) {
         // Root writes anywhere, so an ordinary user tries it.
         std::string message = RunAs(
             kOtherUid, [&] { return WriteFileAtomically(dir + "/old.json", "new").Message(); });
         return message.empty() ? base::Error() : base::Error::New(message);
       },
       {"old.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path(c.name);
    WriteText(dir + "/old.json", "old");
    Chmod(dir, 0755);

    base::Error err = c.write(dir);

    EXPECT_TRUE(err);
    EXPECT_EQ(List(dir), c.want_entries);
    EXPECT_EQ(ReadText(dir + "/old.json"), "old");
  }
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsWithNotExist) {
  base::Error err = WriteFileAtomically(Path("missing/reg.json"), "{}");
  EXPECT_TRUE(err.Is(ErrNotExist)) << err.Message();
  EXPECT_EQ(err.Message(),
            "open " + Path("missing/.reg.json.tmp-*") + ": no such file or directory");
}

TEST_F(FilesTest, SystemFileAndItsNewFoldersAreProtected) {
  const std::string dir = Path("system/nested");
  ASSERT_FALSE(WriteSystemFile(dir + "/node.key", "secret"));

  EXPECT_EQ(ReadText(dir + "/node.key"), "secret");
  for (const auto& [path, mode] : {std::pair{Path("system"), 0700u}, std::pair{dir, 0700u},
                                   std::pair{dir + "/node.key", 0600u}}) {
    SCOPED_TRACE(path);
    struct stat st = Stat(path);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
}

TEST_F(FilesTest, ProtectingAnExistingFolderTakesItBack) {
  const std::string dir = Path("given");
  std::filesystem::create_directory(dir);
  Chown(dir, kOtherUid);
  Chmod(dir, 0777);

  ASSERT_FALSE(EnsureProtectedSystemDirExists(dir));

  struct stat st = Stat(dir);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FilesTest, ASharedStickyFolderIsLeftAsItIs) {
  const std::string shared = Path("shared");
  std::filesystem::create_directory(shared);
  Chown(shared, kOtherUid);
  Chmod(shared, 01777);

  ASSERT_FALSE(EnsureProtectedSystemDirExists(shared));
  ASSERT_FALSE(WriteSystemFile(shared + "/corvad.json", "{}"));

  struct stat st = Stat(shared);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, kOtherUid);
  EXPECT_EQ(Stat(shared + "/corvad.json").st_mode & 07777, 0600u);
}

TEST_F(FilesTest, UserFolderIsCreatedPrivateAndAnExistingOneLeftAlone) {
  std::filesystem::create_directory(Path("user"));
  Chown(Path("user"), kOtherUid);
  ASSERT_FALSE(WriteUserFile("54321", Path("user/a/b/used-profile"), "p1"));
  EXPECT_EQ(Stat(Path("user/a")).st_mode & 07777, 0700u);
  EXPECT_EQ(ReadText(Path("user/a/b/used-profile")), "p1");

  Chmod(Path("user/a"), 0750);
  ASSERT_FALSE(EnsureProtectedUserDirExists("54321", Path("user/a/./b/")));
  EXPECT_EQ(Stat(Path("user/a")).st_mode & 07777, 0750u);
}

TEST_F(FilesTest, MissingFiles) {
  const std::string missing = Path("missing.json");
  base::Result<std::string> read = ReadFile(missing);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(ErrNotExist));
  EXPECT_EQ(read.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ReadTextFileOrDefault(missing, "fallback"), "fallback");
  EXPECT_FALSE(DeleteFile(missing));
  EXPECT_FALSE(FileExists(missing));
  EXPECT_FALSE(DirExists(missing));
}

TEST_F(FilesTest, ExistenceTellsFilesFromFolders) {
  WriteText(Path("dir/file"), "x");
  EXPECT_TRUE(FileExists(Path("dir/file")));
  EXPECT_FALSE(DirExists(Path("dir/file")));
  EXPECT_TRUE(DirExists(Path("dir")));
  EXPECT_FALSE(FileExists(Path("dir")));

  EXPECT_EQ(ReadTextFileOrDefault(Path("dir//./file"), "fallback"), "x");
  EXPECT_FALSE(DeleteFile(Path("dir/file")));
  EXPECT_FALSE(FileExists(Path("dir/file")));
}

TEST_F(FilesTest, SubjectForPathIsTheOwnersUid) {
  WriteText(Path("owned"), "x");
  Chown(Path("owned"), kOtherUid);
  base::Result<std::string> owner = OsSubjectForPath(Path("owned"));
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, "54321");
  EXPECT_TRUE(OsSubjectForPath(Path("missing")).error().Is(ErrNotExist));
}

}  // namespace
}  // namespace cv::filestore
