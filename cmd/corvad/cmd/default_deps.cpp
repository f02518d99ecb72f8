// The real parts of the daemon.
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "cmd/corvad/cmd/deps.h"
#include "pkg/platform/platform.h"
#include "pkg/profiles/agent_status_tracker.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/debug/component.h"
#include "pkg/runtime/component/dns/component.h"
#include "pkg/runtime/component/firewall/component.h"
#include "pkg/runtime/component/l4gw/component.h"
#include "pkg/runtime/component/masquerading/component.h"
#include "pkg/runtime/component/network/component.h"
#include "pkg/runtime/component/networkinventory/component.h"
#include "pkg/runtime/component/osinfo/component.h"
#include "pkg/runtime/component/routing/component.h"
#include "pkg/runtime/component/support/component.h"
#include "pkg/runtime/component/upgrade/component.h"
#include "pkg/runtime/component/webproxy/component.h"
#include "pkg/runtime/component/wireguard/component.h"
#include "pkg/runtime/component/wlan/component.h"
#include "pkg/runtime/core_components.h"
#include "pkg/system/system.h"
#include "pkg/webui/webui.h"

namespace cv::corvad {
namespace {

// Every component of the system, in registration order: the order gives the factory ids.
void RegisterComponents(component::FactoryList& factories) {
  using RegisterFunc = base::Error (*)(component::FactoryList&);
  const RegisterFunc registrations[] = {
      runtime::RegisterConnectivity,          // 0
      component::debug::Register,             // 1
      component::dns::Register,               // 2
      component::firewall::Register,          // 3
      component::l4gw::Register,              // 4
      component::masquerading::Register,      // 5
      component::network::Register,           // 6
      component::networkinventory::Register,  // 7
      runtime::RegisterNodeCatalog,           // 8
      runtime::RegisterNodeLifecycle,         // 9
      component::osinfo::Register,            // 10
      component::routing::Register,           // 11
      runtime::RegisterSecurity,              // 12
      component::support::Register,           // 13
      component::upgrade::Register,           // 14
      component::webproxy::Register,          // 15
      component::wireguard::Register,         // 16
      component::wlan::Register,              // 17
  };
  for (RegisterFunc registration : registrations) {
    // Only a dependency cycle among the fixed registrations fails: a fault of this program.
    if (base::Error err = registration(factories)) {
      throw std::logic_error(fmt::format("registering components: {}", err));
    }
  }
}

}  // namespace

Deps DefaultDeps() {
  return Deps{
      .platform_init = [] { platform::Init(); },
      .setup_once =
          [] {
            component::FactoryList& factories = profiles::SystemComponentFactories();
            RegisterComponents(factories);
            factories.RunSetupOnce();
          },
      .new_store = [](const system::SystemCfg& cfg)
          -> std::shared_ptr<usersettings::UserSettingsAPI> { return usersettings::NewStore(cfg); },
      .new_profiles_manager = profiles::NewProfilesManager,
      .new_status_tracker =
          [] {
            std::shared_ptr<profiles::AgentStatusTracker> tracker =
                profiles::NewAgentStatusTracker();
            // Ending the subscription is the tracker's destruction (it joins its thread).
            return [tracker = std::move(tracker)]() mutable { tracker.reset(); };
          },
      .new_server = [](std::shared_ptr<profiles::ProfilesAPI> profiles,
                       std::shared_ptr<usersettings::UserSettingsAPI> store,
                       const system::SystemCfg& cfg) -> base::Result<std::shared_ptr<api::Server>> {
        // The run step keeps the manager and the store for as long as the server.
        return api::Server::NewServer(cfg, {.profiles = profiles::ProfilesFaces(profiles.get()),
                                            .user_settings = *store,
                                            .system = *system::API()});
      },
      .new_web_ui = [](const WebUISettings& settings) -> base::Error {
        return webui::AttachWebUI({
            .router = &settings.server->RootRouter(),
            .ctrl_socket_base_path = settings.ctrl_socket_base_path,
            .ctrl_socket_url = settings.ctrl_socket_url,
        });
      },
      .ready = {},
  };
}

}  // namespace cv::corvad
