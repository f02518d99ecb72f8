#include "pkg/profiles/profiles_api.h"

namespace cv::profiles {

ProfilesFaces::ProfilesFaces(ProfilesAPI* manager)
    : status(manager),
      records(manager),
      lifecycle(manager),
      nodes(manager),
      settings(manager),
      diagnostics(dynamic_cast<ProfilesDiagnosticsAPI*>(manager)),
      inventory(dynamic_cast<ProfilesNetworkInventoryAPI*>(manager)),
      node_commands(dynamic_cast<ProfilesNodeCommandsAPI*>(manager)),
      support(dynamic_cast<ProfilesSupportAPI*>(manager)) {}

}  // namespace cv::profiles
