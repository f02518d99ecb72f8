// SecurityAuthorizer: who may pass the web proxy. It checks credentials against the manifest's
// users through the security service, issues the signed token cookie for the ingress domain and
// its subdomains, checks it and clears it. Failed credential checks of one client address are
// bounded; past the bound its credentials are refused unchecked.
//
// Threads: Authorize, Login and Logout run on request tasks (those that check a password on the
// sign-in pool), Update on the component's loop; the domain is guarded by its lock, the key is
// fixed for the authorizer's life.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/api/http_types.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/webproxy/failure_limiter.h"
#include "pkg/runtime/component/webproxy/proxy_request.h"
#include "pkg/runtime/runshared/services/security_service.h"

namespace cv::component::webproxy {

// Login's answer for a client whose failures used up its bound: "too many failed sign-ins".
extern const base::Error ErrTooManyFailures;

// Whether a request must check a password: it carries both credential headers. Such requests
// go to the sign-in pool, as sign-ins do.
bool HasHeaderCredentials(const api::Request& req);

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // No error: the caller is signed in.
  virtual base::Error Authorize(const ProxyRequest& req) = 0;
  // Checks the form's credentials and sets the token cookie on res.
  virtual base::Error Login(const ProxyRequest& req, api::Response& res) = 0;
  virtual void Logout(const ProxyRequest& req, api::Response& res) = 0;
  virtual void Update(const msg::Request& request) = 0;
};

struct AuthorizerOptions {
  std::shared_ptr<base::TimeSource> clock;  // the system clock when null
  double failures_per_second = 5;
  double failure_burst = 10;
};

class SecurityAuthorizer final : public Authorizer {
 public:
  SecurityAuthorizer(std::shared_ptr<runshared::SecurityAuthenticator> authenticator,
                     std::vector<std::uint8_t> key, logging::Logger log,
                     AuthorizerOptions options = {});

  base::Error Authorize(const ProxyRequest& req) override;
  base::Error Login(const ProxyRequest& req, api::Response& res) override;
  void Logout(const ProxyRequest& req, api::Response& res) override;
  void Update(const msg::Request& request) override;

 private:
  // AuthenticateUser within the client's bound of failures.
  base::Error CheckCredentials(const ProxyRequest& req, const std::string& user,
                               const std::string& password);
  std::string Domain() const;

  const std::shared_ptr<runshared::SecurityAuthenticator> authenticator_;
  const std::vector<std::uint8_t> key_;
  const logging::Logger log_;
  const std::shared_ptr<base::TimeSource> clock_;
  FailureLimiter failures_;
  mutable base::SharedMutex mu_;  // guards domain_
  std::string domain_ GUARDED_BY(mu_);
};

}  // namespace cv::component::webproxy
