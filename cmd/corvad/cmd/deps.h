// The process-wide parts that the daemon's run step creates, as factories: the daemon passes
// the real packages (DefaultDeps), tests pass fakes. Every factory is called on the run step's
// thread, once per run, in the order of the start sequence.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/api/server.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/profiles/profiles_manager.h"
#include "pkg/system/system_cfg.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::corvad {

// What the web UI is mounted with; server gives the token service and the root router.
struct WebUISettings {
  std::shared_ptr<profiles::ProfilesAPI> profiles;
  std::shared_ptr<api::Server> server;
  std::string link_setup_guide;
  std::string ctrl_socket_url;
  std::string ctrl_socket_base_path;
};

struct Deps {
  // Init of the platform: the process-wide platform managers.
  std::function<void()> platform_init;
  // Registers the component factories and runs their once-per-process hooks in factory order.
  std::function<void()> setup_once;
  std::function<std::shared_ptr<usersettings::UserSettingsAPI>(const system::SystemCfg&)> new_store;
  std::function<base::Result<profiles::ProfilesManager>(
      std::shared_ptr<const usersettings::UserSettingsAPI>, const system::SystemCfg&)>
      new_profiles_manager;
  // Makes the subscribed agent status tracker; gives the function that ends its subscription.
  std::function<std::function<void()>()> new_status_tracker;
  // Opens the control endpoint and serves at once.
  std::function<base::Result<std::shared_ptr<api::Server>>(
      std::shared_ptr<profiles::ProfilesAPI>, std::shared_ptr<usersettings::UserSettingsAPI>,
      const system::SystemCfg&)>
      new_server;
  std::function<base::Error(const WebUISettings&)> new_web_ui;
  // Called when the start sequence is complete and the run step waits for its stop signal;
  // may be empty.
  std::function<void()> ready;
};

// The real packages.
Deps DefaultDeps();

}  // namespace cv::corvad
