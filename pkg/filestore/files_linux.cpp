// The Linux side of files.h and of the file operations in platform.h.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "pkg/filestore/fd.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/platform.h"
#include "pkg/filestore/user_identity.h"

namespace cv::filestore {
namespace {

enum class Placement { kReplace, kOnlyIfAbsent };

// Makes a rename inside dir durable.
base::Error SyncDir(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", dir, errno);
  // Some file systems cannot sync a folder at all; their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return NewPathError("sync", dir, errno);
  }
  return {};
}

// Writes data into a new temporary file beside path, flushes it and moves it into place; the
// temporary file never outlives a failure.
base::Error WriteThroughTemporary(const std::string& path, std::string_view data,
                                  Placement placement) {
  const std::string target = CleanPath(path);
  const std::string dir = ParentDir(target);
  const std::string prefix = JoinPath({dir, "." + BaseName(target) + ".tmp-"});
  std::string temp = prefix + "XXXXXX";
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", prefix + "*", errno);

  auto fill_and_place = [&]() -> base::Error {
    if (::fchmod(fd.get(), 0600) != 0) return NewPathError("chmod", temp, errno);
    CV_RETURN_IF_ERROR(WriteAll(fd.get(), data, temp));
    // Flushed before the rename: after a crash the target holds the old or the new content,
    // never an empty file.
    if (::fsync(fd.get()) != 0) return NewPathError("sync", temp, errno);
    if (fd.Close() != 0) return NewPathError("close", temp, errno);
    int renamed = placement == Placement::kReplace ? ::rename(temp.c_str(), target.c_str())
                                                   : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD,
                                                                 target.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) return NewPathError("rename", temp + " " + target, errno);
    return {};
  };
  if (base::Error err = fill_and_place()) {
    fd.Reset();
    ::unlink(temp.c_str());
    return err;
  }
  return SyncDir(dir);
}

// Empties the folder open as dir_fd, descending through no link.
base::Error RemoveEntriesAt(int dir_fd, const std::string& path) {
  DIR* stream = ::fdopendir(::dup(dir_fd));
  if (stream == nullptr) return NewPathError("open", path, errno);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const bool is_dir =
        ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, is_dir);
  }
  const int read_errno = errno;
  ::closedir(stream);
  if (read_errno != 0) return NewPathError("readdirent", path, read_errno);
  for (const auto& [name, is_dir] : entries) {
    const std::string child = JoinPath({path, name});
    if (is_dir) {
      base::UniqueFd child_fd(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child_fd.valid()) return NewPathError("open", child, errno);
      CV_RETURN_IF_ERROR(RemoveEntriesAt(child_fd.get(), child));
    }
    if (::unlinkat(dir_fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return NewPathError("remove", child, errno);
    }
  }
  return {};
}

}  // namespace

base::Result<std::string> ReadSubjectFile(const std::string& subject, const std::string& path,
                                          std::size_t max_bytes) {
  ScopedUserFsIdentity as_user(subject, path);
  CV_RETURN_IF_ERROR(as_user.err());
  const std::string clean = CleanPath(path);
  // O_NONBLOCK: a planted FIFO must not hang the reader.
  base::UniqueFd fd(
      ::open(clean.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", clean, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return NewPathError("stat", clean, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", clean);
  const std::size_t limit = max_bytes == std::string::npos ? max_bytes : max_bytes + 1;
  CV_ASSIGN_OR_RETURN(std::string content, ReadUpTo(fd.get(), limit, clean));
  if (content.size() > max_bytes) {
    return base::Errorf("{} is larger than {} bytes", clean, max_bytes);
  }
  return content;
}

base::Error RemoveUserTree(const std::string& subject, const std::string& dir) {
  ScopedUserFsIdentity as_user(subject, dir);
  CV_RETURN_IF_ERROR(as_user.err());
  const std::string clean = CleanPath(dir);
  const std::string parent = ParentDir(clean);
  const std::string name = BaseName(clean);
  base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) {
    if (errno == ENOENT) return {};
    return NewPathError("open", parent, errno);
  }
  base::UniqueFd fd(
      ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    // A link or a file in the folder's place: it goes, what it points to stays.
    if (errno != ELOOP && errno != ENOTDIR) return NewPathError("open", clean, errno);
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return NewPathError("remove", clean, errno);
    }
    return {};
  }
  CV_RETURN_IF_ERROR(RemoveEntriesAt(fd.get(), clean));
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return NewPathError("remove", clean, errno);
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  const std::string clean = CleanPath(path);
  base::UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return NewPathError("open", clean, errno);
  return ReadUpTo(fd.get(), std::string::npos, clean);
}

base::Error WriteFileAtomically(const std::string& path, std::string_view data) {
  return WriteThroughTemporary(path, data, Placement::kReplace);
}

base::Error WriteNewFileAtomically(const std::string& path, std::string_view data) {
  return WriteThroughTemporary(path, data, Placement::kOnlyIfAbsent);
}

base::Error DeleteFile(const std::string& path) {
  const std::string clean = CleanPath(path);
  if (::unlink(clean.c_str()) != 0 && errno != ENOENT) {
    return NewPathError("remove", clean, errno);
  }
  return {};
}

bool DirExists(const std::string& path) {
  struct stat st;
  return ::stat(CleanPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(CleanPath(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<std::string> OsSubjectForPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return NewPathError("stat", path, errno);
  return std::to_string(st.st_uid);
}

base::Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = ParentDir(dir);
  if (parent != CleanPath(dir)) CV_RETURN_IF_ERROR(MakeDirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int mkdir_errno = errno;
    // Somebody else may have created it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", dir, mkdir_errno);
  }
  return {};
}

base::Error ProtectSystemPath(const std::string& path) {
  // Through one descriptor, so the checks and changes apply to the same object.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return NewPathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return NewPathError("stat", path, errno);
  // A shared folder with the sticky bit (/tmp) holding a file or socket of ours stays as it is:
  // taking it would lock every other user out of it.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0) {
    return NewPathError("chown", path, errno);
  }
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return NewPathError("chmod", path, errno);
  }
  return {};
}

}  // namespace cv::filestore
