// The local API server: one endpoint (a unix socket, HTTP or HTTPS on loopback IPv4 TCP), one
// root router with the access log, and the API sub-router under the path prefix. Each
// connection is one session coroutine on the process executor; blocking handlers run on a
// fixed pool of threads. Destroying the server ends every connection and waits until their
// sessions are done, so it is destroyed off the executor's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "logging/logger.h"
#include "pkg/api/apiauth/service.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/router.h"
#include "pkg/api/server_limits.h"
#include "pkg/diagnostics/service.h"
#include "pkg/events/events.h"
#include "pkg/profiles/profiles_api.h"
#include "pkg/system/system.h"
#include "pkg/system/system_cfg.h"
#include "pkg/usersettings/usersettings.h"

namespace cv::api {

// What the routes call; each outlives the server.
struct ServerDeps {
  profiles::ProfilesFaces profiles;
  usersettings::UserSettingsAPI& user_settings;
  system::SystemAPI& system;
  events::Bus* bus = &events::DefaultBus();  // what "/events" follows
};

class Listener;

class Server {
 public:
  // Listens at cfg.ctrl_socket_url and starts serving the route table over deps.
  static base::Result<std::shared_ptr<Server>> NewServer(const system::SystemCfg& cfg,
                                                         ServerDeps deps, ServerLimits limits = {});
  ~Server();

  Router& RootRouter() { return root_router_; }
  Router& ApiRouter() { return *api_router_; }
  const Endpoint& endpoint() const { return endpoint_; }
  // The TCP port listened on (0 for a unix socket): the endpoint's port, or the one chosen for
  // port 0.
  std::uint16_t LocalPort() const;

 private:
  explicit Server(ServerDeps deps) : deps_(deps) {}

  ServerDeps deps_;
  logging::Logger log_;
  Endpoint endpoint_;
  std::string path_prefix_;
  bool enforce_auth_ = false;
  std::vector<std::string> allowed_origins_;
  Router root_router_;
  Router* api_router_ = nullptr;
  std::shared_ptr<apiauth::Service> auth_service_;
  std::unique_ptr<diagnostics::Service> diagnostics_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace cv::api
