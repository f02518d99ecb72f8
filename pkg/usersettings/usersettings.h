// The user settings of each subject, in two "user-settings.json" files: the configuration (the
// launch preset: what happens when the subject starts the desktop app) in a configuration folder,
// and the state (the profile that was last active) in a state folder. Multi-user mode keeps them
// in the subject's own folders; single-user mode in the system folders, for every subject.
// The store keeps no state and takes no lock: any thread may call it; each save replaces its
// file atomically.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/filestore/paths.h"
#include "pkg/system/system_cfg.h"

namespace cv::usersettings {

using LaunchPresetMode = std::string;
inline constexpr std::string_view kLaunchPresetDisconnected = "disconnected";
inline constexpr std::string_view kLaunchPresetResumeLastActive = "resumeLastActive";
inline constexpr std::string_view kLaunchPresetSpecificProfile = "specificProfile";

// {"mode", "profileId" (left out when empty)}.
struct LaunchPresetSettings {
  LaunchPresetMode mode{};
  std::string profile_id{};  // only with "specificProfile"

  friend bool operator==(const LaunchPresetSettings&, const LaunchPresetSettings&) = default;
};

// The configuration part: {"launchPreset"}.
struct Config {
  LaunchPresetSettings launch_preset{};

  friend bool operator==(const Config&, const Config&) = default;
};

// The state part: {"lastActiveProfileId" (left out when empty)}.
struct State {
  std::string last_active_profile_id{};

  friend bool operator==(const State&, const State&) = default;
};

// Both parts, as Load returns them: {"launchPreset", "lastActiveProfileId" (left out when
// empty)}.
struct Settings {
  LaunchPresetSettings launch_preset{};
  std::string last_active_profile_id{};

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A partial update as the local API accepts it; every key is left out when absent.
struct UpdateLaunchPresetSettings {
  std::optional<LaunchPresetMode> mode{};
  std::optional<std::string> profile_id{};

  friend bool operator==(const UpdateLaunchPresetSettings&,
                         const UpdateLaunchPresetSettings&) = default;
};
struct UpdateSettings {
  std::optional<UpdateLaunchPresetSettings> launch_preset{};
  std::optional<std::string> last_active_profile_id{};

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

// A mode other than the three exact words becomes "disconnected"; the profile id is trimmed
// and kept only with "specificProfile".
Config NormalizeConfig(Config config);

// What the local API and the profiles managers call; every operation takes the subject first
// (ignored in single-user mode).
class UserSettingsAPI {
 public:
  virtual ~UserSettingsAPI() = default;
  virtual base::Result<Config> LoadConfig(const std::string& subject) const = 0;
  virtual base::Error SaveConfig(const std::string& subject, const Config& config) const = 0;
  virtual base::Result<Settings> Load(const std::string& subject) const = 0;
  virtual base::Error SetLastActiveProfileID(const std::string& subject,
                                             const std::string& profile_id) const = 0;
  virtual base::Error ClearLastActiveProfileID(const std::string& subject) const = 0;
};

using SubjectPathsFunc =
    std::function<base::Result<filestore::SubjectPaths>(const std::string& subject)>;
using SystemPathsFunc = std::function<base::Result<filestore::SystemPaths>()>;

class Store final : public UserSettingsAPI {
 public:
  // The folders come from the two functions: a subject's (multi-user mode) and the system's.
  Store(system::SystemCfg cfg, SubjectPathsFunc subject_paths, SystemPathsFunc system_paths);

  // A damaged or missing file reads as the default; only a failure to find the folders is an
  // error.
  base::Result<Config> LoadConfig(const std::string& subject) const override;
  base::Error SaveConfig(const std::string& subject, const Config& config) const override;
  base::Result<Settings> Load(const std::string& subject) const override;
  base::Error SetLastActiveProfileID(const std::string& subject,
                                     const std::string& profile_id) const override;
  // Leaves a state file holding an empty object.
  base::Error ClearLastActiveProfileID(const std::string& subject) const override;

  base::Result<State> LoadState(const std::string& subject) const;
  base::Error SaveState(const std::string& subject, const std::string& profile_id) const;

 private:
  struct Location {
    std::string path;
    filestore::ReadFileFunc read_file;
    filestore::WriteFileFunc write_file;
  };
  base::Result<Location> ConfigLocation(const std::string& subject) const;
  base::Result<Location> StateLocation(const std::string& subject) const;
  base::Result<Location> LocationIn(const std::string& subject, bool state) const;

  const system::SystemCfg cfg_;
  const SubjectPathsFunc subject_paths_;
  const SystemPathsFunc system_paths_;
  const logging::Logger log_;
};

// The store of the daemon: the subjects' folders of the account database and the system folders
// of the configuration (made and protected on first use).
std::unique_ptr<Store> NewStore(const system::SystemCfg& cfg);

void to_json(base::Json& j, const LaunchPresetSettings& v);
void from_json(const base::Json& j, LaunchPresetSettings& v);
void to_json(base::Json& j, const Config& v);
void from_json(const base::Json& j, Config& v);
void to_json(base::Json& j, const State& v);
void from_json(const base::Json& j, State& v);
void to_json(base::Json& j, const Settings& v);
void from_json(const base::Json& j, Settings& v);
void to_json(base::Json& j, const UpdateLaunchPresetSettings& v);
void from_json(const base::Json& j, UpdateLaunchPresetSettings& v);
void to_json(base::Json& j, const UpdateSettings& v);
void from_json(const base::Json& j, UpdateSettings& v);

}  // namespace cv::usersettings
