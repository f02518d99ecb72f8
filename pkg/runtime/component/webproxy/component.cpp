#include "pkg/runtime/component/webproxy/component.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/mutex.h"
#include "pkg/runtime/component/l4gw/signature.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::webproxy {
namespace {

// Only an answer of "does not exist" counts as missing.
bool FileExists(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, Options options)
    : ComponentBase(std::move(context), "WebProxy", "WebProxy", EmptyState()),
      options_(std::move(options)) {}

Component::~Component() { StopServer(); }

base::Error Component::Setup() {
  authenticator_ = options_.authenticator;
  if (!authenticator_)
    authenticator_ = context().security.GetAs<runshared::SecurityAuthenticator>();
  if (!authenticator_) return base::Error::New("security authentication service is unavailable");
  return {};
}

void Component::Cleanup() { authenticator_.reset(); }

base::Result<bool> Component::ProxyUsesTLS() const {
  const system::SystemCfg& cfg = context().system_cfg;
  if (cfg.web_proxy_certificate_path.empty() || cfg.web_proxy_key_path.empty()) return false;
  if (!FileExists(cfg.web_proxy_certificate_path)) {
    log().Errorf("Certificate file {} does not exist", cfg.web_proxy_certificate_path);
    return base::Errorf("certificate file {} does not exist", cfg.web_proxy_certificate_path);
  }
  if (!FileExists(cfg.web_proxy_key_path)) {
    log().Errorf("Key file {} does not exist", cfg.web_proxy_key_path);
    return base::Errorf("key file {} does not exist", cfg.web_proxy_key_path);
  }
  return true;
}

base::Error Component::Start() {
  const base::Result<bool> tls = ProxyUsesTLS();
  ChainOptions chain_options;
  chain_options.proxy_port = context().system_cfg.web_proxy_port;
  chain_options.use_tls = tls.ok() && *tls;
  runshared::Context* context = &this->context();
  const logging::Logger log = this->log();
  chain_options.checks.signature = [context, log](const msg::PortMappingRequest& m) {
    return l4gw::ValidatePortMapping(*context, log, m);
  };
  chain_options.checks.is_local_address = IsLocalInterfaceAddress;
  chain_options.authorizer = options_.authorizer;
  chain_ = BuildSubdomainChain(authenticator_, log, std::move(chain_options));
  if (proxy_domain_name_.empty()) return {};
  msg::Request ingress;
  ingress.ingress.emplace();
  ingress.ingress->domain_name = proxy_domain_name_;
  chain_->Update(ingress);
  return StartServer();
}

void Component::Stop() {
  StopServer();
  chain_.reset();
}

void Component::Update(const msg::Request& request) {
  // The chain learns the domain before the port opens for it.
  if (chain_) chain_->Update(request);
  if (!request.ingress) return;
  proxy_domain_name_ = request.ingress->domain_name;
  if (!chain_) return;
  if (proxy_domain_name_.empty()) {
    StopServer();
  } else if (base::Error err = StartServer()) {
    log().Debugf("Web proxy not serving: {}", err);
  }
}

base::Error Component::StartServer() {
  base::MutexLock lock(server_mu_);
  if (server_) return {};
  CV_ASSIGN_OR_RETURN(const bool tls, ProxyUsesTLS());
  const system::SystemCfg& cfg = context().system_cfg;
  ServerOptions options;
  options.port = cfg.web_proxy_port;
  if (tls) {
    options.tls_cert = cfg.web_proxy_certificate_path;
    options.tls_key = cfg.web_proxy_key_path;
  }
  base::Result<std::unique_ptr<ProxyServer>> server =
      ProxyServer::Listen(std::move(options), chain_, log());
  if (!server.ok()) {
    log().Errorf("Web proxy cannot serve on {}: {}", fmt::format(":{}", cfg.web_proxy_port),
                 server.error());
    return server.error();
  }
  server_ = std::move(*server);
  return {};
}

void Component::StopServer() {
  std::unique_ptr<ProxyServer> server;
  {
    base::MutexLock lock(server_mu_);
    server = std::move(server_);
  }
  if (server) server->Shutdown(kStopGrace);
}

std::uint16_t Component::ServingPort() const {
  base::MutexLock lock(server_mu_);
  return server_ ? server_->Port() : 0;
}

void Component::GetReport(msg::Report& report) {
  report.ingress.emplace();
  report.ingress->domain_name = proxy_domain_name_;
}

std::shared_ptr<Component> NewComponentWithSecurityAuthenticator(
    std::shared_ptr<runshared::Context> context, Options options) {
  return MakeComponent<Component>(std::move(context), std::move(options));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter(
      "WebProxy", {"Security"},
      [](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        if (context->system_cfg.web_proxy_port == 0) return std::shared_ptr<ComponentAsync>();
        return std::shared_ptr<ComponentAsync>(NewComponentWithSecurityAuthenticator(context));
      });
}

}  // namespace cv::component::webproxy
