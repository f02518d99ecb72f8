#include "pkg/runtime/component/webproxy/authorizer.h"

#include <chrono>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "pkg/api/query_params.h"
#include "pkg/runtime/component/webproxy/cookies.h"
#include "pkg/runtime/component/webproxy/jwt.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::webproxy {
namespace {

constexpr auto kTokenLifetime = std::chrono::hours(24 * 30);

std::string FirstFormValue(const std::map<std::string, std::vector<std::string>>& form,
                           const std::string& name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

const base::Error ErrTooManyFailures = base::Error::New("too many failed sign-ins");

bool HasHeaderCredentials(const api::Request& req) {
  return !req.headers.Get("X-CV-User-Email").empty() &&
         !req.headers.Get("X-CV-User-Password").empty();
}

SecurityAuthorizer::SecurityAuthorizer(
    std::shared_ptr<runshared::SecurityAuthenticator> authenticator, std::vector<std::uint8_t> key,
    logging::Logger log, AuthorizerOptions options)
    : authenticator_(std::move(authenticator)),
      key_(std::move(key)),
      log_(std::move(log)),
      clock_(options.clock ? options.clock : base::SystemClock()),
      failures_(clock_, options.failures_per_second, options.failure_burst) {}

std::string SecurityAuthorizer::Domain() const {
  base::ReaderLock lock(mu_);
  return domain_;
}

base::Error SecurityAuthorizer::CheckCredentials(const ProxyRequest& req, const std::string& user,
                                                 const std::string& password) {
  const std::string& client = req.http.remote;
  if (failures_.Blocked(client)) return ErrTooManyFailures;
  base::Error err = authenticator_->AuthenticateUser(user, password);
  if (err) failures_.Failed(client);
  return err;
}

base::Error SecurityAuthorizer::Authorize(const ProxyRequest& req) {
  const api::Headers& headers = req.http.headers;
  if (HasHeaderCredentials(req.http)) {
    if (CheckCredentials(req, std::string(headers.Get("X-CV-User-Email")),
                         std::string(headers.Get("X-CV-User-Password")))) {
      return base::Error::New("invalid credentials");
    }
    return {};
  }
  std::string token(headers.Get("X-CV-Auth-Token"));
  if (token.empty()) token = FirstCookie(headers, kTokenCookie);
  if (token.empty()) return base::Error::New("no auth token found");
  if (VerifyToken(token, key_, clock_->Now())) {
    return base::Error::New("token signature validation failed");
  }
  return {};
}

base::Error SecurityAuthorizer::Login(const ProxyRequest& req, api::Response& res) {
  // Only the body counts: credentials in a URL end up in logs and histories.
  const auto form = api::ParseQuery(req.http.body);
  const std::string user = FirstFormValue(form, "username");
  const std::string password = FirstFormValue(form, "password");
  base::Error err = CheckCredentials(req, user, password);
  const std::string domain = Domain();
  if (err == ErrTooManyFailures) {
    log_.Debugf("Web proxy login failed: {}", err);
    return err;
  }
  if (base::Is(err, runshared::ErrSecurityServiceUnavailable)) {
    log_.Debug("Web proxy login failed: No manifest available");
    return base::Error::New("no manifest available");
  }
  if (err) {
    log_.Debugf("Web proxy login failed: {}", err);
    return base::Error::New("invalid credentials");
  }
  const base::Time expiry = clock_->Now().Add(kTokenLifetime);
  res.headers.Add("Set-Cookie", TokenSetCookie({SignToken(user, expiry, key_), domain,
                                                base::Time::FromUnix(expiry.Unix(), 0), req.tls}));
  return {};
}

void SecurityAuthorizer::Logout(const ProxyRequest& req, api::Response& res) {
  res.headers.Add("Set-Cookie",
                  TokenSetCookie({"", Domain(), base::Time::FromUnix(0, 0), req.tls}));
}

void SecurityAuthorizer::Update(const msg::Request& request) {
  if (!request.ingress) return;
  base::MutexLock lock(mu_);
  domain_ = request.ingress->domain_name;
}

}  // namespace cv::component::webproxy
