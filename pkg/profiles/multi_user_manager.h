// The profiles manager of multi-user mode: one started runtime per stored profile of every user
// (subject, the decimal uid), the operations of the local API on behalf of the user in the
// request context, standby profiles for joining a network and their promotion once registered,
// and at most one active profile on the machine. A user sees exactly their own regular
// profiles; another user's profile and the user's own standby profile are "profile not found".
//
// Threads: any thread may call any operation. Locks, always in this order: standby_mu_ (standby
// creation and replacement), operation_mu_ (state-changing operations), the cache's lock (the
// tables, held only for their reads and updates, never across a runtime call), then a subject
// Context's own. A "Locked" function takes the lock it needs held as its first parameter. The
// profile event translator (for the manager's life) and the registration watcher (from Start to
// WaitStopped) are event readers of the manager (a thread each while events wait).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/profiles/event_reader.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/profile_queries.h"
#include "pkg/profiles/profile_query_forwarder.h"
#include "pkg/profiles/profile_runtime.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/profiles/profshared/context.h"
#include "pkg/profiles/profstore/store.h"
#include "pkg/profiles/translate_events.h"
#include "pkg/system/system_cfg.h"
#include "pkg/usersettings/usersettings.h"
#include "pkg/utils/launch.h"

namespace cv::profiles {

inline constexpr std::string_view kEventProfileCreated = "profile.created";
inline constexpr std::string_view kEventProfileDeleted = "profile.deleted";
inline constexpr std::string_view kEventProfileUsed = "profile.used";
inline constexpr std::string_view kEventProfileUnused = "profile.unused";

// At most this many regular profiles of one user are loaded at start.
inline constexpr int kMaxProfilesPerUser = 32;

// What the manager is made of besides the configuration; tests replace the runtime builder and
// the tables.
struct MultiUserParts {
  std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder;  // may be null
  NewProfileRuntimeFunc new_profile_runtime = [](const profshared::Context& pctx,
                                                 const profshared::ProfileDBO& dbo) {
    return NewProfileRuntime(pctx, dbo);
  };
  ProfileEventTables* tables = nullptr;  // default: the process-wide tables
};

class ProfilesManagerMultiUser final : public utils::LaunchAPI,
                                       public ProfileQueryForwarder,
                                       public ProfilesSupportAPI,
                                       public VisibleProfileChecker {
 public:
  // Starts the translator; loads nothing.
  ProfilesManagerMultiUser(system::SystemCfg cfg, MultiUserParts parts);
  // Ends both threads; the runtimes must have been stopped (or never started).
  ~ProfilesManagerMultiUser() override;
  ProfilesManagerMultiUser(const ProfilesManagerMultiUser&) = delete;
  ProfilesManagerMultiUser& operator=(const ProfilesManagerMultiUser&) = delete;

  // Starts the registration watcher (which WaitStopped ends) and loads every user's stored
  // profiles (at most kMaxProfilesPerUser regular ones each, the
  // newest standby record) and starts their runtimes; fails only when the users cannot be
  // listed ("getting users: %w").
  base::Error Start() override;
  void Stop() override;
  void WaitStopped() override;

  bool IsVisibleProfile(const std::string& subject, const std::string& profile_id) override;

  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) override;
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) override;
  base::Result<runshared::SupportSubmission> SendSupportDiagnostics(
      const base::Context& ctx, const runshared::SupportRequest& request) override;

  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) override;
  base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                               const std::string& profile_id) override;
  base::Result<profshared::Profile> GetProfileByName(const base::Context& ctx,
                                                     const std::string& name) override;

  // Standby profiles (multi_user_standby.cpp).
  base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                      const std::string& controller) override;

  // Used and active profile (multi_user_activation.cpp).
  base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) override;
  base::Error ClearUsedProfile(const base::Context& ctx) override;
  base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx) override;
  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id) override;
  base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const DeactivateProfileOptions& options) override;

  // Rename, deletion, reset, unregistration (multi_user_removal.cpp).
  base::Result<profshared::Profile> UpdateProfile(const base::Context& ctx,
                                                  const std::string& profile_id,
                                                  const profshared::UpdateProfile& update) override;
  base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                            const DeleteProfileOptions& options) override;
  base::Error Reset(const base::Context& ctx) override;
  base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                      const std::string& profile_id) override;

 private:
  using ContextPtr = std::shared_ptr<profshared::Context>;
  using CacheReadLock = base::ReaderLock<>;
  using CacheWriteLock = base::MutexLock<base::SharedMutex>;
  using OperationLock = base::MutexLock<base::Mutex>;
  using StandbyLock = base::MutexLock<base::Mutex>;
  // (subject, profile id): ids come from users' files, so one user's copy of another's id
  // never reaches the other's runtime.
  using RuntimeKey = std::pair<std::string, std::string>;

  // The tables, under mu.
  struct Cache {
    base::SharedMutex mu;
    std::map<std::string, ContextPtr> context_by_subject GUARDED_BY(mu);
    // Every profile, standby ones included.
    std::map<RuntimeKey, ProfileRuntimePtr> by_id GUARDED_BY(mu);
    std::map<std::string, std::map<std::string, ProfileRuntimePtr>> by_subject_and_name
        GUARDED_BY(mu);
    std::map<std::string, ProfileRuntimePtr> standby_by_subject GUARDED_BY(mu);
    bool loaded GUARDED_BY(mu) = false;  // from Start to WaitStopped
  };

  // Lookups (multi_user_manager.cpp); each takes the cache's read lock.
  base::Result<ContextPtr> GetContext(const base::Context& ctx);
  ProfileRuntimePtr GetProfileRuntimeForSubjectAndID(const std::string& subject,
                                                     const std::string& id);
  ProfileRuntimePtr GetVisibleProfileRuntimeForSubjectAndID(const std::string& subject,
                                                            const std::string& id);
  ProfileRuntimePtr GetProfileRuntimeForSubjectAndName(const std::string& subject,
                                                       const std::string& name);
  ProfileRuntimePtr GetStandbyProfileRuntimeForSubject(const std::string& subject);
  std::vector<ProfileRuntimePtr> GetVisibleProfileRuntimesForSubject(const std::string& subject);
  std::vector<ProfileRuntimePtr> GetProfileRuntimesForSubject(const std::string& subject);
  std::vector<ProfileRuntimePtr> GetAllRuntimes();
  // The runtimes whose connection reads up; asked outside the cache's lock.
  std::vector<ProfileRuntimePtr> GetAllRuntimesConnected(const base::Context& ctx);
  // ProfileQueryForwarder: the caller's visible profile; for the diagnostics, only while it is
  // the caller's active one.
  base::Result<ProfileTarget> LookupProfile(const base::Context& ctx,
                                            const std::string& profile_id) override;
  base::Result<ProfileTarget> LookupDiagnostics(const base::Context& ctx,
                                                const std::string& profile_id) override;
  base::Result<bool> ProfileNameExists(const profshared::Context& pctx, const std::string& name,
                                       const std::string& leave_out_id);
  // The caller's active profile; clears a stale active id.
  base::Result<ProfileRuntimePtr> ActiveRuntimeOf(profshared::Context& pctx);
  void CacheProfileRuntimeLocked(const CacheWriteLock& cache_lock, const ProfileRuntimePtr& rt)
      REQUIRES(cache_.mu);
  void UncacheProfileRuntimeLocked(const CacheWriteLock& cache_lock, const ProfileRuntimePtr& rt,
                                   const std::string& name) REQUIRES(cache_.mu);
  bool HoldsLocked(const CacheWriteLock& cache_lock, const ProfileRuntimePtr& rt) const
      REQUIRES(cache_.mu);
  void LoadSubject(const std::string& subject);
  bool Loaded();
  void EndWatcher();

  // Standby (multi_user_standby.cpp).
  base::Result<ProfileRuntimePtr> EnsureStandbyProfile(const base::Context& ctx,
                                                       const ContextPtr& pctx,
                                                       const std::string& controller);
  base::Result<bool> PromoteRegisteredStandbyProfile(const base::Context& ctx,
                                                     const profshared::Context& pctx,
                                                     const ProfileRuntimePtr& rt);
  base::Result<bool> PromoteStandbyProfile(const std::string& subject, const std::string& id);
  base::Error DeleteUnregisteredProfile(const std::string& subject, const std::string& id);
  // Out of the tables, stopped, its folder deleted; no event.
  void RemoveStandbyProfile(const profshared::Context& pctx, const ProfileRuntimePtr& rt);

  // Used and active (multi_user_activation.cpp).
  base::Result<profshared::Profile> SetUsedProfileLocked(const OperationLock& op_lock,
                                                         const base::Context& ctx,
                                                         const std::string& profile_id)
      REQUIRES(operation_mu_);
  base::Error ClearUsedProfileLocked(const OperationLock& op_lock, const base::Context& ctx)
      REQUIRES(operation_mu_);
  base::Result<profshared::Profile> ActivateProfileLocked(const OperationLock& op_lock,
                                                          const base::Context& ctx,
                                                          const std::string& profile_id)
      REQUIRES(operation_mu_);
  base::Result<profshared::Profile> DeactivateProfileLocked(const OperationLock& op_lock,
                                                            const base::Context& ctx,
                                                            const std::string& profile_id,
                                                            bool preserve) REQUIRES(operation_mu_);
  void AutoActivateProfileIfNoActive(const std::string& subject, const std::string& profile_id);
  bool HasAnyActiveProfile(const base::Context& ctx);
  void RecordLastActiveProfile(const std::string& subject, const std::string& profile_id);
  void ClearLastActiveProfile(const std::string& subject);

  // Removal (multi_user_removal.cpp).
  base::Error DeleteProfileLocked(const OperationLock& op_lock, const base::Context& ctx,
                                  const std::string& profile_id,
                                  const DeleteProfileOptions& options) REQUIRES(operation_mu_);
  base::Error DeleteStoredProfileForReset(const profshared::Context& pctx,
                                          const profshared::ProfileDBO& dbo);

  // One event of the registration watcher.
  void HandleProfileEvent(const events::Event& event);
  void HandleRegistrationStateChanged(const std::string& subject, const std::string& id,
                                      bool is_registered);
  void PublishProfileEvent(std::string_view type, const std::string& subject,
                           profshared::Profile profile);
  // Builds the profile's record and publishes it as "profile.updated". The ticket is taken
  // before the record is built, so a record built before a change never follows the change's.
  base::Result<profshared::Profile> BuildAndPublishProfile(const base::Context& ctx,
                                                           const profshared::Context& pctx,
                                                           const ProfileRuntime& rt);

  const logging::Logger log_;
  const system::SystemCfg system_cfg_;
  const profstore::Store store_;
  base::Mutex standby_mu_ ACQUIRED_BEFORE(operation_mu_);
  base::Mutex operation_mu_ ACQUIRED_BEFORE(cache_.mu);
  const std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder_;
  const NewProfileRuntimeFunc new_profile_runtime_;
  ProfileEventTables& tables_;
  Cache cache_;
  base::CancelFunc cancel_translator_ GUARDED_BY(operation_mu_);
  std::unique_ptr<EventReader> translator_ GUARDED_BY(operation_mu_);
  base::CancelFunc cancel_watcher_;  // Start and WaitStopped only
  std::unique_ptr<EventReader> watcher_;
};

}  // namespace cv::profiles
