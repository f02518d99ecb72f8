// ProfilesAPI: every face a profiles manager always offers, for the place that makes one (the
// daemon's start, the test daemons). Everything else takes the narrower faces: ProfilesFaces
// resolves them once where a manager is wired in, the optional ones (diagnostics, network
// inventory, node commands, support) null when the manager does not offer them. Every operation
// takes the caller's request context first and may be called from any thread at the same time
// as the others.
#pragma once

#include "pkg/profiles/profiles_lifecycle_api.h"
#include "pkg/profiles/profiles_nodes_api.h"
#include "pkg/profiles/profiles_optional_apis.h"
#include "pkg/profiles/profiles_records_api.h"
#include "pkg/profiles/profiles_settings_api.h"
#include "pkg/profiles/profiles_status_api.h"

namespace cv::profiles {

class ProfilesAPI : public ProfilesStatusAPI,
                    public ProfilesRecordsAPI,
                    public ProfilesLifecycleAPI,
                    public ProfilesNodesAPI,
                    public ProfilesSettingsAPI {};

// The faces of one manager; all null for no manager.
struct ProfilesFaces {
  ProfilesFaces() = default;
  explicit ProfilesFaces(ProfilesAPI* manager);

  ProfilesStatusAPI* status = nullptr;
  ProfilesRecordsAPI* records = nullptr;
  ProfilesLifecycleAPI* lifecycle = nullptr;
  ProfilesNodesAPI* nodes = nullptr;
  ProfilesSettingsAPI* settings = nullptr;
  // Optional faces.
  ProfilesDiagnosticsAPI* diagnostics = nullptr;
  ProfilesNetworkInventoryAPI* inventory = nullptr;
  ProfilesNodeCommandsAPI* node_commands = nullptr;
  ProfilesSupportAPI* support = nullptr;
};

}  // namespace cv::profiles
