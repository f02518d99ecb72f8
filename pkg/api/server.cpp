#include "pkg/api/server.h"

#include <filesystem>
#include <utility>

#include "base/json.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/listener.h"
#include "pkg/api/middleware.h"
#include "pkg/api/routes.h"
#include "pkg/api/signin.h"
#include "pkg/api/streams.h"
#include "pkg/cryptography/localtls.h"
#include "pkg/filestore/bootstrap_secret.h"
#include "pkg/filestore/files.h"

namespace cv::api {
namespace {

cryptography::LocalTLSFiles SystemTLSFiles() {
  cryptography::LocalTLSFiles files;
  files.file_exists = [](const std::string& path) { return filestore::FileExists(path); };
  files.read_file = [](const std::string& path) { return filestore::ReadFile(path); };
  // System files are protected (owner only); the CA certificate is read by root's clients.
  files.write_file = [](const std::string& path, std::string_view data, std::filesystem::perms) {
    return filestore::WriteSystemFile(path, data);
  };
  files.create_dirs = [](const std::string& dir) {
    return filestore::EnsureProtectedSystemDirExists(dir);
  };
  return files;
}

// Opens the folder of a unix endpoint; TCP endpoints of single-user mode stay on loopback.
base::Error CheckEndpoint(const Endpoint& endpoint, bool multi_user) {
  if (endpoint.scheme == "unix") {
    const std::string dir = std::filesystem::path(endpoint.path).parent_path().string();
    if (base::Error err = filestore::EnsureProtectedSystemDirExists(dir)) {
      return base::Errorf("could not create directory for socket {}: {}", endpoint.text,
                          err.Message());
    }
    return {};
  }
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    return base::Error::New(
        "unsupported socket URL: use unix://<file>, http://<host>:<port> or "
        "https://<host>:<port>");
  }
  if (!multi_user && !IsLoopbackHost(endpoint.host)) {
    return base::Errorf(
        "endpoint {} must be on loopback: without sign-in only local programs may connect",
        endpoint.text);
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::NewServer(const system::SystemCfg& cfg,
                                                        ServerDeps deps, ServerLimits limits) {
  std::shared_ptr<Server> server(new Server(deps));
  CV_ASSIGN_OR_RETURN(server->endpoint_, ParseEndpoint(cfg.ctrl_socket_url));
  server->path_prefix_ = APIPathPrefix(cfg.ctrl_socket_base_path);
  server->log_ = logging::NewLogger("API");
  server->enforce_auth_ = cfg.multi_user;
  server->allowed_origins_ = BuildAllowedOrigins(server->endpoint_);
  CV_RETURN_IF_ERROR(CheckEndpoint(server->endpoint_, cfg.multi_user));

  ListenerConfig config;
  config.endpoint = server->endpoint_;
  config.limits = limits;
  config.root = &server->root_router_;
  config.log = server->log_;
  config.check_origin = !cfg.multi_user;
  config.identify_peers = cfg.multi_user;
  if (server->endpoint_.scheme == "https") {
    config.tls_cert = (std::filesystem::path(cfg.system_config_dir) / "ctrl-server.crt").string();
    config.tls_key = (std::filesystem::path(cfg.system_config_dir) / "ctrl-server.key").string();
    if (base::Error err = cryptography::EnsureLocalTLS(
            config.tls_cert, config.tls_key, server->endpoint_.host_text, SystemTLSFiles())) {
      return base::Errorf("TLS setup failed for {}: {}", server->endpoint_.host_text, err);
    }
  }

  server->root_router_.Use(MiddlewareLogging(server->log_));
  server->api_router_ = &server->root_router_.PathPrefix(server->path_prefix_);
  if (server->enforce_auth_) server->root_router_.Use(MiddlewareOrigin(server->allowed_origins_));
  auto signin = std::make_shared<SignInDeps>();
  signin->allowed_origins = server->allowed_origins_;
  signin->use_https = server->endpoint_.scheme == "https";
  signin->log = server->log_;
  if (server->enforce_auth_) {
    server->auth_service_ = apiauth::Service::NewService(
        base::SystemClock(),
        [](const std::string& secret) { return filestore::ResolveSubjectBySecret(secret); });
    signin->service = server->auth_service_;
    signin->start_limiter = std::make_shared<PeerRateLimiter>(base::SystemClock(), 5, 10);
    server->api_router_->Use(MiddlewareAuth(server->auth_service_, server->endpoint_));
  }
  const profiles::ProfilesFaces& faces = deps.profiles;
  const diagnostics::ProfileSources sources{.status = faces.status,
                                            .records = faces.records,
                                            .views = faces.diagnostics,
                                            .support = faces.support};
  server->diagnostics_ = std::make_unique<diagnostics::Service>(
      &deps.system, sources, base::SystemClock(), limits.diagnostics_limit);
  RegisterRouteTable(
      *server->api_router_,
      {.system = &deps.system,
       .profiles = faces,
       .settings = &deps.user_settings,
       .diagnostics = server->diagnostics_.get(),
       .multi_user = cfg.multi_user,
       .sign_in_routes = [signin](Router& api) { RegisterSignInRoutes(api, signin); },
       .events = HandleEventsGet(*faces.status, *faces.records, *deps.bus),
       .logs = HandleLogsGet(cfg.multi_user),
       .profile_events = HandleProfileEventsGet(*faces.nodes)});

  CV_ASSIGN_OR_RETURN(server->listener_, Listener::Open(std::move(config)));
  server->listener_->Start();
  return server;
}

Server::~Server() {
  if (listener_) listener_->Close();
}

std::uint16_t Server::LocalPort() const { return listener_->Port(); }

}  // namespace cv::api
