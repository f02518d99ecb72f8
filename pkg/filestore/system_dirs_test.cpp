#include "pkg/filestore/system_dirs.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/filestore/path_error.h"
#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

using SystemDirsTest = testing::FilestoreTest;

constexpr uid_t kOtherUid = 65534;
constexpr uid_t kUserUid = 54321;

TEST_F(SystemDirsTest, SearchListsKeepCandidateOrder) {
  EXPECT_EQ(OsSystemConfigSearchDirs(),
            (std::vector<std::string>{Path("programdata/Corvanet"), Path("config/Corvanet/system"),
                                      ".Corvanet", Path("tmp/Corvanet")}));
  EXPECT_EQ(OsSystemStateSearchDirs(),
            (std::vector<std::string>{Path("programdata/Corvanet/state"),
                                      Path("cache/Corvanet/system/state"), ".Corvanet/state",
                                      Path("tmp/Corvanet/state")}));
  EXPECT_EQ(
      OsSystemRunSearchDirs(),
      (std::vector<std::string>{Path("programdata/Corvanet/run"), Path("cache/Corvanet/system/run"),
                                ".Corvanet/run", Path("tmp/Corvanet/run")}));
  EXPECT_TRUE(List(Path("programdata")).empty()) << "search lists create nothing";
}

TEST_F(SystemDirsTest, SearchListsLeaveOutUnknownBasesAndRepeats) {
  SetFolderSettings({.program_data_dir = "", .users_root = Path("users")});
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  SetEnv("TMPDIR", Path("tmp"));
  EXPECT_EQ(OsSystemConfigSearchDirs(),
            (std::vector<std::string>{".Corvanet", Path("tmp/Corvanet")}));

  // The temporary folder's candidate is the program-data one again.
  SetFolderSettings({.program_data_dir = Path("tmp"), .users_root = Path("users")});
  SetEnv("XDG_CACHE_HOME", "relative/cache");  // not absolute: unknown
  EXPECT_EQ(OsSystemStateSearchDirs(),
            (std::vector<std::string>{Path("tmp/Corvanet/state"), ".Corvanet/state"}));
}

TEST_F(SystemDirsTest, SelectionSkipsUnusableCandidates) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    // In the test folder, unless relative to the working folder ("."); empty when none is usable.
    std::string want_config;
    std::string want_state;
  };
  const Case cases[] = {
      {"all usable", [] {}, "programdata/Corvanet", "programdata/Corvanet/state"},
      {"no program data",
       [&] { SetFolderSettings({.program_data_dir = "", .users_root = Path("users")}); },
       "config/Corvanet/system", "cache/Corvanet/system/state"},
      {"program data candidate cannot be created",
       [&] { WriteText(Path("programdata/Corvanet"), "a file"); }, "config/Corvanet/system",
       "cache/Corvanet/system/state"},
      {"program data candidate owned by another user",
       [&] {
         std::filesystem::create_directories(Path("programdata/Corvanet/state"));
         Chown(Path("programdata/Corvanet"), kOtherUid);
       },
       "config/Corvanet/system", "cache/Corvanet/system/state"},
      {"program data candidate writable by others",
       [&] {
         std::filesystem::create_directories(Path("programdata/Corvanet"));
         Chmod(Path("programdata/Corvanet"), 0777);
       },
       "config/Corvanet/system", "cache/Corvanet/system/state"},
      {"state folder writable by its group",
       [&] {
         std::filesystem::create_directories(Path("programdata/Corvanet/state"));
         Chmod(Path("programdata/Corvanet/state"), 0770);
       },
       "programdata/Corvanet", "cache/Corvanet/system/state"},
      {"only the temporary folder, where another user planted a link",
       [&] {
         SetFolderSettings({.program_data_dir = "", .users_root = Path("users")});
         ::unsetenv("XDG_CONFIG_HOME");
         ::unsetenv("XDG_CACHE_HOME");
         ::unsetenv("HOME");
         WriteText(Path("work/.Corvanet"), "a file");
         std::filesystem::create_directory(Path("planted"));
         std::filesystem::create_directory_symlink(Path("planted"), Path("tmp/Corvanet"));
         Chown(Path("tmp/Corvanet"), kOtherUid);
       },
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.setup();
    auto want = [&](const std::string& dir) {
      return dir.empty() || dir.starts_with(".") ? dir : Path(dir);
    };
    EXPECT_EQ(OsSystemConfigDir(), want(c.want_config));
    EXPECT_EQ(OsSystemStateDir(), want(c.want_state));
    EXPECT_FALSE(std::filesystem::exists(Path("planted/state")));
  }
}

TEST_F(SystemDirsTest, CandidateThatRefusesNewFilesIsSkipped) {
  // Root writes anywhere, so an ordinary user selects, with bases that belong to it.
  Chmod(root_, 0755);
  for (const char* dir : {"programdata", "config", "tmp", "work"}) Chown(Path(dir), kUserUid);
  std::filesystem::create_directory(Path("programdata/Corvanet"));
  Chown(Path("programdata/Corvanet"), kUserUid);
  Chmod(Path("programdata/Corvanet"), 0500);

  EXPECT_EQ(RunAs(kUserUid, [] { return OsSystemConfigDir(); }), Path("config/Corvanet/system"));
  EXPECT_EQ(List(Path("config/Corvanet/system")), std::vector<std::string>{})
      << "the probe removes its file";
  // None usable: the working folder and the temporary folder refuse new folders too.
  for (const char* dir : {"config", "tmp", "work"}) Chmod(Path(dir), 0500);
  Chmod(Path("config/Corvanet/system"), 0500);
  EXPECT_EQ(RunAs(kUserUid, [] { return OsSystemConfigDir(); }), "");
}

TEST_F(SystemDirsTest, ConfigFileSearchSkipsFoldersOfTheSameName) {
  std::filesystem::create_directories(Path("programdata/Corvanet/corvad.env"));
  WriteText(Path("config/Corvanet/system/corvad.env"), "CV_LOG_LEVEL=debug\n");
  WriteText(Path("tmp/Corvanet/corvad.env"), "later candidate");

  EXPECT_EQ(FindSystemConfigFile("corvad.env"), Path("config/Corvanet/system/corvad.env"));
  base::Result<SystemConfigFile> file = ReadSystemConfigFile("corvad.env");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(file->content, "CV_LOG_LEVEL=debug\n");
  EXPECT_EQ(file->path, Path("config/Corvanet/system/corvad.env"));

  for (const char* name : {"", "local-ca.crt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindSystemConfigFile(name), "");
    base::Result<SystemConfigFile> missing = ReadSystemConfigFile(name);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().Is(ErrNotExist));
    EXPECT_EQ(missing.error().Message(), "file does not exist");
  }
}

}  // namespace
}  // namespace cv::filestore
