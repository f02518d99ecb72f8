// One subject's profile context in multi-user mode: the subject's folders, a copy of the daemon
// configuration, the used profile id (kept in the subject's "used-profile" file) and the active
// profile id (memory only). The multi-user manager makes one per subject and keeps it.
//
// Threads: any thread may call any operation. One lock guards the two ids; changes of the used
// profile write or delete the file under it, so the file and the memory agree.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/filestore/paths.h"
#include "pkg/system/system_cfg.h"

namespace cv::profshared {

inline constexpr std::size_t kMaxUsedProfileFileBytes = 1024;

class Context {
 public:
  Context(system::SystemCfg cfg, filestore::SubjectPaths paths, std::string used_profile_id);

  const system::SystemCfg& SystemCfg() const { return system_cfg_; }
  const std::string& Subject() const { return paths_.subject; }
  const filestore::SubjectPaths& Paths() const { return paths_; }

  std::string UsedProfileID() const;
  bool IsUsedProfileID(const std::string& id) const;
  // Writes "<id>\n" to the used-profile file, then remembers the id. Fails for an invalid id,
  // with the not-exist error when the profile has no folder, and with the write's error; the
  // file and the id then stay as they were.
  base::Error SetUsedProfileID(const std::string& id);
  // Deletes the file (failures ignored) and forgets the id.
  void ClearUsedProfileID();
  // As ClearUsedProfileID, only while the used id is still id; whether it cleared.
  bool ClearUsedProfileIDIf(const std::string& id);

  std::string ActiveProfileID() const;
  bool IsActiveProfileID(const std::string& id) const;
  void SetActiveProfileID(const std::string& id);
  void ClearActiveProfileID();
  // Forgets the active id only while it is still id; whether it cleared.
  bool ClearActiveProfileIDIf(const std::string& id);

 private:
  void DeleteUsedProfileFileLocked() REQUIRES(mu_pointers_);

  const system::SystemCfg system_cfg_;
  const filestore::SubjectPaths paths_;
  mutable base::SharedMutex mu_pointers_;
  std::string used_profile_id_ GUARDED_BY(mu_pointers_);    // guarded by mu_pointers_
  std::string active_profile_id_ GUARDED_BY(mu_pointers_);  // guarded by mu_pointers_
};

// The subject's folders (made to exist) and used profile id from its file: a missing,
// unreadable or oversized file, or one that holds no valid id, means none.
base::Result<std::shared_ptr<Context>> NewContext(const std::string& subject,
                                                  system::SystemCfg cfg);

}  // namespace cv::profshared
