// Test support for this package: every test gets a fresh temporary folder that stands in for
// the machine (program data, the user's configuration and cache folders, the temporary folder,
// the working folder, HOME and the users root), all restored and removed in TearDown.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/filestore/folder_settings.h"

namespace cv::filestore::testing {

class FilestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tests hand folders to other users";
    char pattern[] = "/tmp/cv-filestore-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Users' file actions run as the user, who must be able to reach their home in it.
    ::chmod(pattern, 0755);
    old_cwd_ = std::filesystem::current_path();
    old_settings_ = GetFolderSettings();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
      const char* value = std::getenv(name);
      old_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    for (const char* dir : {"programdata", "config", "cache", "tmp", "work", "home", "users"}) {
      std::filesystem::create_directory(Path(dir));
    }
    SetEnv("HOME", Path("home"));
    SetEnv("XDG_CONFIG_HOME", Path("config"));
    SetEnv("XDG_CACHE_HOME", Path("cache"));
    SetEnv("TMPDIR", Path("tmp"));
    SetFolderSettings({.program_data_dir = Path("programdata"), .users_root = Path("users")});
    std::filesystem::current_path(Path("work"));
  }

  void TearDown() override {
    if (root_.empty()) return;
    std::filesystem::current_path(old_cwd_);
    SetFolderSettings(old_settings_);
    for (const auto& [name, value] : old_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // A path in the test's folder.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  static void SetEnv(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
  }

  static void WriteText(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in dir, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  static void Chown(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  }

  static void Chmod(const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  // Runs fn in a child process that has become uid (group uid too) and returns what fn returned;
  // for what root is never refused.
  template <class Fn>
  static std::string RunAs(uid_t uid, Fn fn) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      std::string result = fn();
      bool written =
          ::write(fds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
      ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) result.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return result;
  }

  std::string root_;

 private:
  std::filesystem::path old_cwd_;
  FolderSettings old_settings_;
  std::map<std::string, std::optional<std::string>> old_env_;
};

}  // namespace cv::filestore::testing
