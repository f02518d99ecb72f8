// Where the agent's files live: the system folders of the machine-wide agent, the folders of one
// user (a subject, named by the decimal uid) and the folder of one profile. The records are
// plain values; a RuntimePaths also carries the functions through which one runtime reads and
// writes its files (protected system files, or plain user files).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::filestore {

using ReadFileFunc = std::function<base::Result<std::string>(const std::string& path)>;
using WriteFileFunc = std::function<base::Error(const std::string& path, std::string_view data)>;
using DeleteFileFunc = std::function<base::Error(const std::string& path)>;

struct RuntimePaths {
  std::string profile_dir;   // empty for the system runtime
  std::string profile_path;  // profile_dir/profile.json; empty for the system runtime
  std::string manifest_path;
  std::string identity_private_key_path;
  std::string identity_public_key_path;
  std::string node_private_key_path;
  std::string node_certificate_path;
  std::string config_dir;
  std::string state_dir;
  ReadFileFunc read_file;
  WriteFileFunc write_file;
  DeleteFileFunc delete_file;  // a missing file is no error
};

struct SystemPaths {
  std::string config_dir;
  std::string state_dir;
  std::string run_dir;                    // holds the daemon's unix socket by default
  filestore::RuntimePaths runtime_paths;  // the system runtime (single-user mode)
};

struct SubjectPaths {
  std::string subject;
  std::string home_dir;
  std::string config_dir;  // the user's data root: home_dir/AppData/Local/Corvanet
  std::string state_dir;
  std::string bootstrap_path;
  std::string used_profile_path;
  std::string profiles_dir;

  // The paths of one profile of this user; creates nothing. Its files are read and written as
  // this subject (ReadSubjectFile, WriteUserFile).
  filestore::RuntimePaths RuntimePaths(std::string_view profile_id) const;
};

// The configuration folder (config_dir, or the selected default when empty) and then the state
// folder likewise are created and protected; the run folder is the selected default.
base::Result<SystemPaths> GetSystemPaths(const std::string& config_dir,
                                         const std::string& state_dir);
// Finds the subject's home folder (the account database, else the users root folder whose data
// root the subject owns) and creates the data root with its "state" and "profiles" folders.
base::Result<SubjectPaths> GetSubjectPaths(const std::string& subject);

// The user's data root home/AppData/Local/Corvanet, and files and folders in it.
std::string OsUserDataRoot(const std::string& home);
std::string OsUserStatePath(const std::string& home);
std::string OsUserBootstrapSecret(const std::string& home);
std::string OsUserUsedProfile(const std::string& home);
std::string OsUserProfiles(const std::string& home);

}  // namespace cv::filestore
