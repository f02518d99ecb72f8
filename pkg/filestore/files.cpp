#include "pkg/filestore/files.h"

#include <utility>

#include "pkg/filestore/path_util.h"
#include "pkg/filestore/paths.h"
#include "pkg/filestore/platform.h"
#include "pkg/filestore/user_identity.h"

namespace cv::filestore {

std::string ReadTextFileOrDefault(const std::string& path, std::string fallback) {
  base::Result<std::string> content = ReadFile(path);
  return content.ok() ? std::move(content).value() : std::move(fallback);
}

base::Error WriteSystemFile(const std::string& path, std::string_view data) {
  CV_RETURN_IF_ERROR(EnsureProtectedSystemDirExists(ParentDir(path)));
  CV_RETURN_IF_ERROR(WriteFileAtomically(path, data));
  return ProtectSystemPath(CleanPath(path));
}

base::Error WriteUserFile(const std::string& subject, const std::string& path,
                          std::string_view data) {
  ScopedUserFsIdentity as_user(subject, path);
  CV_RETURN_IF_ERROR(as_user.err());
  CV_RETURN_IF_ERROR(MakeDirs(ParentDir(path)));
  return WriteFileAtomically(path, data);
}

base::Error ReplaceUserFile(const std::string& subject, const std::string& path,
                            std::string_view data) {
  ScopedUserFsIdentity as_user(subject, path);
  CV_RETURN_IF_ERROR(as_user.err());
  return WriteFileAtomically(path, data);
}

base::Result<std::vector<std::string>> ListUserFolders(const std::string& subject,
                                                       const std::string& dir) {
  ScopedUserFsIdentity as_user(subject, dir);
  CV_RETURN_IF_ERROR(as_user.err());
  return ListFolders(CleanPath(dir));
}

base::Error DeleteUserFile(const std::string& subject, const std::string& path) {
  ScopedUserFsIdentity as_user(subject, path);
  CV_RETURN_IF_ERROR(as_user.err());
  return DeleteFile(path);
}

base::Error EnsureProtectedSystemDirExists(const std::string& dir) {
  CV_RETURN_IF_ERROR(MakeDirs(dir));
  return ProtectSystemPath(dir);
}

base::Error EnsureProtectedUserDirExists(const std::string& subject, const std::string& dir) {
  ScopedUserFsIdentity as_user(subject, dir);
  CV_RETURN_IF_ERROR(as_user.err());
  return MakeDirs(CleanPath(dir));
}

base::Error EnsurePerUserDataRootsPrivate(const std::string& subject, const std::string& home) {
  CV_RETURN_IF_ERROR(EnsureProtectedUserDirExists(subject, OsUserDataRoot(home)));
  return EnsureProtectedUserDirExists(subject, OsUserStatePath(home));
}

}  // namespace cv::filestore
