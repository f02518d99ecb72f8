// The Linux side of platform.h and folder_settings.h.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/errno_text.h"
#include "pkg/filestore/fd.h"
#include "pkg/filestore/folder_settings.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/platform.h"

namespace cv::filestore {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// $<xdg_variable> when set (unknown unless absolute), else $HOME/<fallback>; empty when unknown.
std::string XdgDir(const char* xdg_variable, const char* fallback) {
  std::string dir = Env(xdg_variable);
  if (!dir.empty()) return dir.front() == '/' ? dir : "";
  std::string home = Env("HOME");
  return home.empty() ? "" : JoinPath({home, fallback});
}

// A candidate folder element: a real folder of ours, or a link made by us or by root to one.
bool IsTrustedFolder(const std::string& path) {
  const uid_t self = ::geteuid();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) && st.st_uid != self && st.st_uid != 0) return false;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == self && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<uid_t> ParseUid(const std::string& subject) {
  uid_t uid = 0;
  const char* end = subject.data() + subject.size();
  auto [ptr, ec] = std::from_chars(subject.data(), end, uid);
  if (subject.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return uid;
}

base::Result<std::string> PasswdHome(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return base::Errorf("look up user {}: {}", uid, base::ErrnoText(rc));
  if (found == nullptr || found->pw_dir == nullptr) return base::Errorf("unknown user {}", uid);
  return std::string(found->pw_dir);
}

}  // namespace

FolderSettings DefaultFolderSettings() {
  return FolderSettings{.program_data_dir = "/var/lib", .users_root = "/home"};
}

FolderBases CurrentFolderBases() {
  std::string temp = Env("TMPDIR");
  return FolderBases{
      .program_data = GetFolderSettings().program_data_dir,
      .user_config = XdgDir("XDG_CONFIG_HOME", ".config"),
      .user_cache = XdgDir("XDG_CACHE_HOME", ".cache"),
      .temp = temp.empty() ? "/tmp" : temp,
  };
}

bool MakeTrustedCandidate(const std::string& base, const std::string& relative) {
  if (MakeDirs(base)) return false;
  std::string path = CleanPath(base);
  std::string_view rest = relative;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    path = JoinPath({path, element});
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!IsTrustedFolder(path)) return false;
  }
  return true;
}

bool ProbeWritable(const std::string& dir) {
  std::string probe = JoinPath({dir, ".cv-writable-XXXXXX"});
  base::UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  bool written = !WriteAll(fd.get(), "x", probe);
  bool closed = fd.Close() == 0;
  ::unlink(probe.c_str());
  return written && closed;
}

base::Result<std::string> CurrentUserHomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  CV_ASSIGN_OR_RETURN(std::string dir, PasswdHome(::getuid()));
  if (dir.empty()) return base::Error::New("home directory of the current user is unknown");
  return dir;
}

base::Result<std::string> AccountHomeDir(const std::string& subject) {
  std::optional<uid_t> uid = ParseUid(subject);
  if (!uid) return base::Errorf("subject {} is not a user id", subject);
  return PasswdHome(*uid);
}

base::Result<std::vector<std::string>> ListFolders(const std::string& dir) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return NewPathError("open", dir, errno);
  DIR* stream = ::fdopendir(dir_fd.get());
  if (stream == nullptr) return NewPathError("open", dir, errno);
  const int fd = dir_fd.Release();  // closed with the stream
  std::vector<std::string> folders;
  int read_errno = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      read_errno = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    }
  }
  ::closedir(stream);
  if (read_errno != 0) return NewPathError("readdirent", dir, read_errno);
  std::sort(folders.begin(), folders.end());
  return folders;
}

base::Result<UserFile> ReadUserFile(const std::string& users_root, const std::string& home,
                                    const std::vector<std::string_view>& folders,
                                    std::string_view file, std::size_t max_bytes) {
  const std::string home_path = JoinPath({users_root, home});
  // The home folder itself is the administrator's choice and may be a link; nothing below it is
  // allowed to be one.
  base::UniqueFd dir(::open(home_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return NewPathError("open", home_path, errno);
  std::string path = home_path;
  for (std::string_view folder : folders) {
    path = JoinPath({path, folder});
    base::UniqueFd next(::openat(dir.get(), std::string(folder).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return NewPathError("open", path, errno);
    dir = std::move(next);
  }
  struct stat dir_st;
  if (::fstat(dir.get(), &dir_st) != 0) return NewPathError("stat", path, errno);

  path = JoinPath({path, file});
  // O_NONBLOCK: a planted FIFO must not hang the reader.
  base::UniqueFd fd(::openat(dir.get(), std::string(file).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return NewPathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", path);
  if (st.st_uid != dir_st.st_uid) {
    return base::Errorf("{} belongs to {}, not to the owner of its folder", path, st.st_uid);
  }
  CV_ASSIGN_OR_RETURN(std::string content, ReadUpTo(fd.get(), max_bytes, path));
  return UserFile{.content = std::move(content), .owner = std::to_string(st.st_uid)};
}

}  // namespace cv::filestore
