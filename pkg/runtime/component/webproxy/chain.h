// AuthorizationHandler: what the web proxy does with one request. UI requests go to the UI
// handler; others pass to their proxied service once the caller is signed in, and are sent to
// the sign-in page (303) otherwise. BuildSubdomainChain makes the whole chain of one started
// period, with a new signing key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/api/http_types.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/webproxy/authorizer.h"
#include "pkg/runtime/component/webproxy/forwarder.h"
#include "pkg/runtime/component/webproxy/lookup.h"
#include "pkg/runtime/component/webproxy/proxy_request.h"
#include "pkg/runtime/component/webproxy/registry.h"
#include "pkg/runtime/component/webproxy/ui_handler.h"
#include "pkg/runtime/runshared/services/security_service.h"

namespace cv::component::webproxy {

// A request that is not for the UI: its proxied service, or the answer.
struct Routed {
  std::optional<ProxyEntry> forward;
  api::Response response;
};

class AuthorizationHandler {
 public:
  AuthorizationHandler(std::shared_ptr<SubdomainLookupHandler> lookup,
                       std::shared_ptr<UIHandler> ui, std::shared_ptr<Authorizer> authorizer,
                       std::shared_ptr<HostUIForwarder> forwarder);

  bool IsUIRequest(const ProxyRequest& req) const { return forwarder_->IsUIRequest(req); }
  // Whether handling req checks a password, which belongs on the sign-in pool.
  static bool ChecksPassword(const ProxyRequest& req, bool ui);
  void ServeUI(const ProxyRequest& req, api::Response& res) const { ui_->ServeHTTP(req, res); }
  Routed Route(const ProxyRequest& req) const;
  void Update(const msg::Request& request);

 private:
  const std::shared_ptr<SubdomainLookupHandler> lookup_;
  const std::shared_ptr<UIHandler> ui_;
  const std::shared_ptr<Authorizer> authorizer_;
  const std::shared_ptr<HostUIForwarder> forwarder_;
};

struct ChainOptions {
  std::uint16_t proxy_port = 0;
  bool use_tls = false;
  LookupChecks checks;
  AuthorizerOptions authorizer;
};

std::shared_ptr<AuthorizationHandler> BuildSubdomainChain(
    std::shared_ptr<runshared::SecurityAuthenticator> authenticator, logging::Logger log,
    ChainOptions options);

}  // namespace cv::component::webproxy
