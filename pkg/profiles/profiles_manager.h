// The daemon's choice of profiles manager: single-user, or multi-user with MultiUser set.
#pragma once

#include <memory>

#include "base/result.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/system/system_cfg.h"
#include "pkg/usersettings/usersettings.h"
#include "pkg/utils/launch.h"

namespace cv::profiles {

// The chosen manager in its two roles: the daemon starts it as launch and hands profiles to
// the local API; both point to the one object.
struct ProfilesManager {
  std::shared_ptr<utils::LaunchAPI> launch;
  std::shared_ptr<ProfilesAPI> profiles;
};

// "user settings store is required" without a store; a manager's own construction error comes
// back unchanged. The store records each manager's last active profile.
base::Result<ProfilesManager> NewProfilesManager(
    std::shared_ptr<const usersettings::UserSettingsAPI> store, const system::SystemCfg& cfg);

}  // namespace cv::profiles
