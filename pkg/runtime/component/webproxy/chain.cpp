#include "pkg/runtime/component/webproxy/chain.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace cv::component::webproxy {
namespace {

constexpr std::size_t kSigningKeySize = 32;

std::vector<std::uint8_t> NewSigningKey() {
  std::vector<std::uint8_t> key(kSigningKeySize);
  // Without random bytes no sign-in could be trusted.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random bytes for the web proxy's signing key");
  }
  return key;
}

}  // namespace

AuthorizationHandler::AuthorizationHandler(std::shared_ptr<SubdomainLookupHandler> lookup,
                                           std::shared_ptr<UIHandler> ui,
                                           std::shared_ptr<Authorizer> authorizer,
                                           std::shared_ptr<HostUIForwarder> forwarder)
    : lookup_(std::move(lookup)),
      ui_(std::move(ui)),
      authorizer_(std::move(authorizer)),
      forwarder_(std::move(forwarder)) {}

bool AuthorizationHandler::ChecksPassword(const ProxyRequest& req, bool ui) {
  return HasHeaderCredentials(req.http) || (ui && req.http.method == "POST");
}

Routed AuthorizationHandler::Route(const ProxyRequest& req) const {
  Routed routed;
  if (authorizer_->Authorize(req)) {
    routed.response.status = 303;
    routed.response.headers.Set("Location", forwarder_->ForwardToLoginURL(req));
    return routed;
  }
  routed.forward = lookup_->Lookup(req.host);
  if (!routed.forward) {
    routed.response.status = 404;
    routed.response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    routed.response.headers.Set("X-Content-Type-Options", "nosniff");
    routed.response.body = "404 page not found\n";
  }
  return routed;
}

void AuthorizationHandler::Update(const msg::Request& request) {
  lookup_->Update(request);
  authorizer_->Update(request);
  forwarder_->Update(request);
}

std::shared_ptr<AuthorizationHandler> BuildSubdomainChain(
    std::shared_ptr<runshared::SecurityAuthenticator> authenticator, logging::Logger log,
    ChainOptions options) {
  auto registry = std::make_shared<ProxyRegistry>();
  auto authorizer = std::make_shared<SecurityAuthorizer>(std::move(authenticator), NewSigningKey(),
                                                         log, std::move(options.authorizer));
  auto forwarder = std::make_shared<HostUIForwarder>(log);
  auto lookup = std::make_shared<SubdomainLookupHandler>(options.proxy_port, options.use_tls,
                                                         registry, std::move(options.checks), log);
  auto ui = std::make_shared<UIHandler>(authorizer, forwarder, registry, log);
  return std::make_shared<AuthorizationHandler>(std::move(lookup), std::move(ui),
                                                std::move(authorizer), std::move(forwarder));
}

}  // namespace cv::component::webproxy
