#include "pkg/filestore/paths.h"

#include <utility>

#include "pkg/filestore/files.h"
#include "pkg/filestore/folder_settings.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/platform.h"
#include "pkg/filestore/system_dirs.h"

namespace cv::filestore {
namespace {

// The key and identity files of a runtime, all in its configuration folder.
RuntimePaths RuntimePathsIn(std::string config_dir, std::string state_dir) {
  RuntimePaths paths;
  paths.manifest_path = JoinPath({config_dir, "manifest.yaml"});
  paths.identity_private_key_path = JoinPath({config_dir, "identity-private.key"});
  paths.identity_public_key_path = JoinPath({config_dir, "identity-public.key"});
  paths.node_private_key_path = JoinPath({config_dir, "node.key"});
  paths.node_certificate_path = JoinPath({config_dir, "node.cert"});
  paths.config_dir = std::move(config_dir);
  paths.state_dir = std::move(state_dir);
  paths.read_file = ReadFile;
  paths.delete_file = DeleteFile;
  return paths;
}

base::Result<std::string> ResolveHomeDirForSubject(const std::string& subject) {
  if (subject.empty()) return base::Error::New("empty subject");
  base::Result<std::string> account_home = AccountHomeDir(subject);
  if (account_home.ok() && !account_home->empty()) return account_home;

  const std::string users_root = GetFolderSettings().users_root;
  CV_ASSIGN_OR_RETURN(std::vector<std::string> homes, ListFolders(users_root));
  for (const std::string& name : homes) {
    std::string home = JoinPath({users_root, name});
    const std::string data_root = OsUserDataRoot(home);
    if (!DirExists(data_root)) continue;
    base::Result<std::string> owner = OsSubjectForPath(data_root);
    if (owner.ok() && *owner == subject) return home;
  }
  return base::Errorf("no home for subject {}", subject);
}

}  // namespace

RuntimePaths SubjectPaths::RuntimePaths(std::string_view profile_id) const {
  std::string profile_dir = JoinPath({profiles_dir, profile_id});
  filestore::RuntimePaths paths = RuntimePathsIn(profile_dir, JoinPath({profile_dir, "state"}));
  paths.profile_path = JoinPath({profile_dir, "profile.json"});
  paths.profile_dir = std::move(profile_dir);
  paths.read_file = [subject = subject](const std::string& path) {
    return ReadSubjectFile(subject, path);
  };
  paths.write_file = [subject = subject](const std::string& path, std::string_view data) {
    return WriteUserFile(subject, path, data);
  };
  paths.delete_file = [subject = subject](const std::string& path) {
    return DeleteUserFile(subject, path);
  };
  return paths;
}

base::Result<SystemPaths> GetSystemPaths(const std::string& config_dir,
                                         const std::string& state_dir) {
  SystemPaths paths;
  paths.config_dir = config_dir.empty() ? OsSystemConfigDir() : config_dir;
  CV_RETURN_IF_ERROR(EnsureProtectedSystemDirExists(paths.config_dir));
  paths.state_dir = state_dir.empty() ? OsSystemStateDir() : state_dir;
  CV_RETURN_IF_ERROR(EnsureProtectedSystemDirExists(paths.state_dir));
  paths.run_dir = OsSystemRunDir();
  paths.runtime_paths = RuntimePathsIn(paths.config_dir, paths.state_dir);
  paths.runtime_paths.write_file = WriteSystemFile;
  return paths;
}

base::Result<SubjectPaths> GetSubjectPaths(const std::string& subject) {
  CV_ASSIGN_OR_RETURN(std::string home, ResolveHomeDirForSubject(subject));
  SubjectPaths paths;
  paths.subject = subject;
  paths.config_dir = OsUserDataRoot(home);
  paths.state_dir = OsUserStatePath(home);
  paths.bootstrap_path = OsUserBootstrapSecret(home);
  paths.used_profile_path = OsUserUsedProfile(home);
  paths.profiles_dir = OsUserProfiles(home);
  paths.home_dir = std::move(home);
  for (const std::string* dir : {&paths.config_dir, &paths.state_dir, &paths.profiles_dir}) {
    CV_RETURN_IF_ERROR(EnsureProtectedUserDirExists(subject, *dir));
  }
  return paths;
}

std::string OsUserDataRoot(const std::string& home) {
  return JoinPath({home, "AppData", "Local", "Corvanet"});
}
std::string OsUserStatePath(const std::string& home) {
  return JoinPath({OsUserDataRoot(home), "state"});
}
std::string OsUserBootstrapSecret(const std::string& home) {
  return JoinPath({OsUserDataRoot(home), "bootstrap.secret"});
}
std::string OsUserUsedProfile(const std::string& home) {
  return JoinPath({OsUserDataRoot(home), "used-profile"});
}
std::string OsUserProfiles(const std::string& home) {
  return JoinPath({OsUserDataRoot(home), "profiles"});
}

}  // namespace cv::filestore
