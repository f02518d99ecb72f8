#include "pkg/profiles/profiles_manager.h"

#include <memory>
#include <utility>

#include "pkg/profiles/multi_user_manager.h"
#include "pkg/profiles/single_user_manager.h"

namespace cv::profiles {

base::Result<ProfilesManager> NewProfilesManager(
    std::shared_ptr<const usersettings::UserSettingsAPI> store, const system::SystemCfg& cfg) {
  if (!store) return base::Error::New("user settings store is required");
  if (cfg.multi_user) {
    auto manager = std::make_shared<ProfilesManagerMultiUser>(
        cfg, MultiUserParts{.last_active_recorder = std::move(store)});
    return ProfilesManager{manager, manager};
  }
  CV_ASSIGN_OR_RETURN(std::unique_ptr<ProfilesManagerSingleUser> made,
                      NewProfilesManagerSingleUser(std::move(store), cfg));
  std::shared_ptr<ProfilesManagerSingleUser> manager = std::move(made);
  return ProfilesManager{manager, manager};
}

}  // namespace cv::profiles
