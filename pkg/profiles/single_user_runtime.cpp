// The system runtime of single-user mode and the manager around it.
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "pkg/filestore/paths.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/runtime.h"
#include "pkg/uplink/websocket/websocket.h"

namespace cv::profiles {

component::FactoryList& SystemComponentFactories() {
  static component::FactoryList list;
  return list;
}

base::Result<std::unique_ptr<ProfilesManagerSingleUser>> NewProfilesManagerSingleUser(
    std::shared_ptr<const usersettings::UserSettingsAPI> last_active_recorder,
    system::SystemCfg cfg, SingleUserSurroundings surroundings) {
  base::Result<filestore::SystemPaths> paths =
      filestore::GetSystemPaths(cfg.system_config_dir, cfg.system_state_dir);
  if (!paths.ok()) return base::Errorf("getting system paths: {}", paths.error());
  base::Result<std::shared_ptr<runshared::Context>> context =
      runshared::NewContext("", kSystemProfileID, kSystemProfileDefaultName, cfg.controller,
                            cfg.port, cfg, paths->runtime_paths);
  if (!context.ok()) return base::Errorf("creating runtime context: {}", context.error());

  runtime::RuntimeOptions options;
  options.registry =
      std::make_shared<component::Registry>(SystemComponentFactories(), component::Watchdog{});
  options.uplink_factory = [uplink = std::move(surroundings.uplink)](
                               const std::string& base_url,
                               std::shared_ptr<runshared::Context> uplink_context,
                               logging::Logger log) {
    return websocket::New(base_url, std::move(uplink_context), std::move(log), uplink);
  };
  std::shared_ptr<runtime::Runtime> system_runtime = runtime::New(*context, std::move(options));

  SingleUserParts parts{
      .launch = system_runtime,
      .runtime = system_runtime,
      .context = *context,
      .last_active_recorder = std::move(last_active_recorder),
      .metadata_store = profstore::NewDefaultSystemProfileMetadataStore(cfg.system_config_dir,
                                                                        cfg.system_state_dir),
      .tables = surroundings.tables,
  };
  return std::make_unique<ProfilesManagerSingleUser>(std::move(cfg), std::move(parts));
}

}  // namespace cv::profiles
