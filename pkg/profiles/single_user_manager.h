// The profiles manager of single-user mode: one profile, "system", whose runtime it owns. It
// keeps the user's intent to have the tunnel up (the active flag), names the profile after the
// organisation once registered ("system-profile.json"), keeps the last-active record, and
// follows the registration on the event bus (registration watcher) besides the profile event
// translator; both are event readers of the manager (a thread each while events wait).
//
// Threads: every operation may be called from any thread; the one lock guards only the active
// flag and is never held across a runtime call, a file access or a publication.
#pragma once

#include <memory>
#include <string>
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
#include "pkg/profiles/profiles_api.h"
#include "pkg/profiles/profstore/system_profile_metadata.h"
#include "pkg/profiles/translate_events.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/system/system_cfg.h"
#include "pkg/uplink/websocket/websocket.h"
#include "pkg/usersettings/usersettings.h"
#include "pkg/utils/launch.h"

namespace cv::profiles {

inline constexpr char kSystemProfileID[] = "system";
inline constexpr char kSystemProfileDefaultName[] = "System";

// What the manager is made of. The runtime offers RuntimeAPI (and its diagnostics and
// node-command faces when it has them) and LaunchAPI; context may be null.
struct SingleUserParts {
  std::shared_ptr<utils::LaunchAPI> launch;
  std::shared_ptr<runtime::RuntimeAPI> runtime;
  std::shared_ptr<runshared::Context> context;
  std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder;  // may be null
  profstore::SystemProfileMetadataStore metadata_store;
  ProfileEventTables* tables = nullptr;  // default: the process-wide tables
};

class ProfilesManagerSingleUser final : public utils::LaunchAPI,
                                        public ProfileQueryForwarder,
                                        public ProfilesSupportAPI,
                                        public VisibleProfileChecker {
 public:
  // Starts the translator and the registration watcher; the runtime is not started.
  ProfilesManagerSingleUser(system::SystemCfg cfg, SingleUserParts parts);
  // Ends both readers; the runtime must have been stopped (or never started).
  ~ProfilesManagerSingleUser() override;
  ProfilesManagerSingleUser(const ProfilesManagerSingleUser&) = delete;
  ProfilesManagerSingleUser& operator=(const ProfilesManagerSingleUser&) = delete;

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
  base::Result<profshared::Profile> UpdateProfile(const base::Context& ctx,
                                                  const std::string& profile_id,
                                                  const profshared::UpdateProfile& update) override;
  base::Error DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                            const DeleteProfileOptions& options) override;
  base::Error Reset(const base::Context& ctx) override;
  base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) override;
  base::Error ClearUsedProfile(const base::Context& ctx) override;
  base::Result<profshared::Profile> GetStandbyProfile(const base::Context& ctx,
                                                      const std::string& controller) override;
  base::Result<profshared::Profile> UnregisterProfile(const base::Context& ctx,
                                                      const std::string& profile_id) override;
  base::Result<profshared::Profile> GetActiveProfile(const base::Context& ctx) override;
  base::Result<profshared::Profile> ActivateProfile(const base::Context& ctx,
                                                    const std::string& profile_id) override;
  base::Result<profshared::Profile> DeactivateProfile(
      const base::Context& ctx, const std::string& profile_id,
      const DeactivateProfileOptions& options) override;

  // Subscribes only to the built profile's events: an error in building it is the answer.
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) override;

 private:
  // The system profile built afresh, and its name (stored, else the organisation's, stored on
  // the way, else "System").
  base::Result<profshared::Profile> BuildProfile(const base::Context& ctx);
  base::Result<std::string> SystemProfileName(const base::Context& ctx);
  bool IsActive() const;
  void SetActive(bool active);
  void RecordLastActiveProfile();
  void ClearLastActiveProfile();
  // Forgets or unregisters, then clears the flag, the last-active record and the name.
  base::Error ResetSystemProfile(const base::Context& ctx, bool forget_only);
  // ProfileQueryForwarder: "system" alone.
  base::Result<ProfileTarget> LookupProfile(const base::Context& ctx,
                                            const std::string& profile_id) override;
  // One event of the registration watcher.
  void HandleProfileEvent(const events::Event& event);
  void HandleRegistrationChange(bool is_registered);

  const logging::Logger log_;
  const system::SystemCfg system_cfg_;
  const std::shared_ptr<utils::LaunchAPI> runtime_launch_;
  const std::shared_ptr<runtime::RuntimeAPI> runtime_api_;
  const std::shared_ptr<runshared::Context> runtime_context_;
  mutable base::SharedMutex active_mu_;
  bool is_active_ GUARDED_BY(active_mu_) = false;  // guarded by active_mu_
  const std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder_;
  const profstore::SystemProfileMetadataStore metadata_store_;
  ProfileEventTables& tables_;
  base::CancelFunc cancel_threads_ GUARDED_BY(active_mu_);
  std::unique_ptr<EventReader> translator_ GUARDED_BY(active_mu_);
  std::unique_ptr<EventReader> watcher_ GUARDED_BY(active_mu_);
};

// The component factories every profile runtime is made from: empty until the daemon
// registers the system's components, before it builds the manager.
component::FactoryList& SystemComponentFactories();

// What the system runtime's uplink dials through and where the manager publishes; by default the
// platform layer's networking and the process-wide tables.
struct SingleUserSurroundings {
  websocket::Options uplink;
  ProfileEventTables* tables = nullptr;
};

// Builds the system runtime (Context from the configuration and the system folders, the
// WebSocket uplink) and the manager around it; nothing is started.
base::Result<std::unique_ptr<ProfilesManagerSingleUser>> NewProfilesManagerSingleUser(
    std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder,
    system::SystemCfg cfg, SingleUserSurroundings surroundings = {});

}  // namespace cv::profiles
