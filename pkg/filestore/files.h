// Reading, writing and protecting the agent's files. Every write replaces its file atomically:
// the data goes to a temporary file ("." + name + ".tmp-" + suffix, mode 0600) in the target's
// folder, is flushed to disk and renamed over the target, so a reader sees the old or the new
// content, never a mix, and a crash never leaves the target empty. Protected ("system") folders
// and files belong to root (when the process runs as root) with modes 0700 and 0600.
// User files: every action on a file under a user's home runs, when the process is root, with
// that user's filesystem identity on the calling thread (the subject is the decimal uid), so a
// link planted by the user leads only where the user may go and new files are the user's.
// No state, no locks: every call works directly on the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::filestore {

// The whole file at the cleaned path.
base::Result<std::string> ReadFile(const std::string& path);
// The file as text, or fallback when it cannot be read.
std::string ReadTextFileOrDefault(const std::string& path, std::string fallback);

// The atomic replacement described above. On failure the target is left as it was and no
// temporary file remains.
base::Error WriteFileAtomically(const std::string& path, std::string_view data);
// Creates path's folder protected, writes atomically and protects the file.
base::Error WriteSystemFile(const std::string& path, std::string_view data);
// Creates path's folder (mode 0700) and writes atomically, as the subject (see "user files"
// below).
base::Error WriteUserFile(const std::string& subject, const std::string& path,
                          std::string_view data);
// Writes atomically as the subject without creating folders: a missing folder fails.
base::Error ReplaceUserFile(const std::string& subject, const std::string& path,
                            std::string_view data);
// The names of the entries of dir that are folders, sorted, as the subject sees them.
base::Result<std::vector<std::string>> ListUserFolders(const std::string& subject,
                                                       const std::string& dir);
// Reads a regular file, the last element not followed, as the subject; a file of more than
// max_bytes is an error.
base::Result<std::string> ReadSubjectFile(const std::string& subject, const std::string& path,
                                          std::size_t max_bytes = std::string::npos);
// Removes the file as the subject; a file that does not exist is no error.
base::Error DeleteUserFile(const std::string& subject, const std::string& path);
// Removes the folder and everything in it as the subject, following no link (a link in its
// place is removed itself); a folder that does not exist is no error.
base::Error RemoveUserTree(const std::string& subject, const std::string& dir);

// Removes the file; a file that does not exist is no error.
base::Error DeleteFile(const std::string& path);
bool DirExists(const std::string& path);
// True when the path exists and is not a folder.
bool FileExists(const std::string& path);

// Creates the folder and its missing parents (mode 0700) and protects the folder itself.
base::Error EnsureProtectedSystemDirExists(const std::string& dir);
// Creates the cleaned folder and its missing parents (mode 0700) as the subject; an existing
// folder's owner and mode are left alone.
base::Error EnsureProtectedUserDirExists(const std::string& subject, const std::string& dir);
// The user's data root under home and its "state" folder, as EnsureProtectedUserDirExists.
base::Error EnsurePerUserDataRootsPrivate(const std::string& subject, const std::string& home);

// The subject (decimal uid) that owns the file or folder.
base::Result<std::string> OsSubjectForPath(const std::string& path);

}  // namespace cv::filestore
