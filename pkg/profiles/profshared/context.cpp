#include "pkg/profiles/profshared/context.h"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "logging/logger.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_error.h"
#include "pkg/profiles/profshared/profile_id.h"

namespace cv::profshared {

Context::Context(system::SystemCfg cfg, filestore::SubjectPaths paths, std::string used_profile_id)
    : system_cfg_(std::move(cfg)),
      paths_(std::move(paths)),
      used_profile_id_(std::move(used_profile_id)) {}

std::string Context::UsedProfileID() const {
  base::ReaderLock lock(mu_pointers_);
  return used_profile_id_;
}

bool Context::IsUsedProfileID(const std::string& id) const {
  base::ReaderLock lock(mu_pointers_);
  return used_profile_id_ == id;
}

base::Error Context::SetUsedProfileID(const std::string& id) {
  CV_RETURN_IF_ERROR(ValidateProfileID(id));
  const std::string profile_dir = paths_.RuntimePaths(id).profile_dir;
  base::MutexLock lock(mu_pointers_);
  if (!filestore::DirExists(profile_dir)) {
    return filestore::NewPathError("stat", profile_dir, ENOENT);
  }
  CV_RETURN_IF_ERROR(filestore::WriteUserFile(paths_.subject, paths_.used_profile_path, id + "\n"));
  used_profile_id_ = id;
  return {};
}

void Context::DeleteUsedProfileFileLocked() {
  // A file that stays behind names a profile that the next start checks again.
  filestore::DeleteUserFile(paths_.subject, paths_.used_profile_path).IgnoreError();
}

void Context::ClearUsedProfileID() {
  base::MutexLock lock(mu_pointers_);
  DeleteUsedProfileFileLocked();
  used_profile_id_.clear();
}

bool Context::ClearUsedProfileIDIf(const std::string& id) {
  base::MutexLock lock(mu_pointers_);
  if (used_profile_id_ != id) return false;
  DeleteUsedProfileFileLocked();
  used_profile_id_.clear();
  return true;
}

std::string Context::ActiveProfileID() const {
  base::ReaderLock lock(mu_pointers_);
  return active_profile_id_;
}

bool Context::IsActiveProfileID(const std::string& id) const {
  base::ReaderLock lock(mu_pointers_);
  return active_profile_id_ == id;
}

void Context::SetActiveProfileID(const std::string& id) {
  base::MutexLock lock(mu_pointers_);
  active_profile_id_ = id;
}

void Context::ClearActiveProfileID() {
  base::MutexLock lock(mu_pointers_);
  active_profile_id_.clear();
}

bool Context::ClearActiveProfileIDIf(const std::string& id) {
  base::MutexLock lock(mu_pointers_);
  if (active_profile_id_ != id) return false;
  active_profile_id_.clear();
  return true;
}

base::Result<std::shared_ptr<Context>> NewContext(const std::string& subject,
                                                  system::SystemCfg cfg) {
  CV_ASSIGN_OR_RETURN(filestore::SubjectPaths paths, filestore::GetSubjectPaths(subject));
  std::string used;
  base::Result<std::string> text =
      filestore::ReadSubjectFile(subject, paths.used_profile_path, kMaxUsedProfileFileBytes);
  if (text.ok()) used = std::string(base::TrimSpace(*text));
  if (base::Error err = used.empty() ? base::Error() : ValidateProfileID(used)) {
    logging::NewLogger("Profiles")
        .Warnf("Ignoring used profile of user {}: {}", base::Quote(subject), err);
    used.clear();
  }
  return std::make_shared<Context>(std::move(cfg), std::move(paths), std::move(used));
}

}  // namespace cv::profshared
