// Package-internal: what the storage layout needs of the operating system. The Linux side is
// platform_linux.cpp and files_linux.cpp; nothing here names a Linux facility.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::filestore {

// Where the folder candidates start; an empty field is a base that cannot be determined.
struct FolderBases {
  std::string program_data;  // machine-wide application data
  std::string user_config;   // the user's configuration folder (roaming application data)
  std::string user_cache;    // the user's cache folder (local application data)
  std::string temp;          // the temporary folder
};
FolderBases CurrentFolderBases();

// Prepares the candidate base/relative and tells whether it may hold the agent's files: the base
// is created when missing; then each element of relative is created (mode 0700) when missing
// and must be a real folder (or a link made by this user or the administrator) owned by this
// process's user and not writable by anybody else. Checking element by element stops at a
// folder that another user planted in a shared base such as the temporary folder, before
// anything is created inside it.
bool MakeTrustedCandidate(const std::string& base, const std::string& relative);
// The writability probe: a new temporary file ".cv-writable-*" in dir takes one byte and is
// removed again.
bool ProbeWritable(const std::string& dir);

// Creates dir and its missing parents with mode 0700; an existing folder is success.
base::Error MakeDirs(const std::string& dir);
// Gives the file or folder to the administrator (when running as root) with mode 0700 for a
// folder and 0600 for a file.
base::Error ProtectSystemPath(const std::string& path);
// Writes path like WriteFileAtomically but only when it does not exist yet: the complete file
// appears in one step or not at all (an error that wraps ErrExist when it exists).
base::Error WriteNewFileAtomically(const std::string& path, std::string_view data);

// The home folder of this process's user.
base::Result<std::string> CurrentUserHomeDir();
// The home folder that the account database records for the subject; an error when the subject
// names no account.
base::Result<std::string> AccountHomeDir(const std::string& subject);
// The names of the entries of dir that are folders, sorted by name.
base::Result<std::vector<std::string>> ListFolders(const std::string& dir);

// A file read from a user's home folder on the user's behalf.
struct UserFile {
  std::string content;  // at most the requested number of bytes
  std::string owner;    // the subject that owns the file
};
// Reads at most max_bytes of users_root/home/<folders...>/<file> for a privileged reader: no
// link is followed below the home folder, the file must be a regular file, and it must belong
// to the owner of the folder that holds it (so no other user can have planted it there).
base::Result<UserFile> ReadUserFile(const std::string& users_root, const std::string& home,
                                    const std::vector<std::string_view>& folders,
                                    std::string_view file, std::size_t max_bytes);

}  // namespace cv::filestore
