// The four sign-in routes. Without a token service (single-user mode) they stay registered and
// refuse what would need one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/mutex.h"
#include "logging/logger.h"
#include "pkg/api/apiauth/service.h"
#include "pkg/api/router.h"

namespace cv::api {

struct BootstrapStartRequest {
  std::string origin;
  std::string secret;
  std::string path;
};
struct BootstrapStartResponse {
  std::string boot_code;
  std::int64_t expires_in = 0;
  std::string url;
};
struct BootstrapTokenRequest {
  std::string boot_code;
};
struct RefreshRequest {
  std::string refresh_token;
};
struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string refresh_token;
};
void to_json(base::Json& j, const BootstrapStartRequest& v);
void from_json(const base::Json& j, BootstrapStartRequest& v);
void to_json(base::Json& j, const BootstrapStartResponse& v);
void from_json(const base::Json& j, BootstrapStartResponse& v);
void to_json(base::Json& j, const BootstrapTokenRequest& v);
void from_json(const base::Json& j, BootstrapTokenRequest& v);
void to_json(base::Json& j, const RefreshRequest& v);
void from_json(const base::Json& j, RefreshRequest& v);
void to_json(base::Json& j, const TokenResponse& v);
void from_json(const base::Json& j, TokenResponse& v);

// Per-peer token buckets: rate tokens a second, up to burst.
class PeerRateLimiter {
 public:
  PeerRateLimiter(std::shared_ptr<base::TimeSource> clock, double rate, double burst);
  // Takes one token of peer's bucket; false when it is empty.
  bool Allow(const std::string& peer);

 private:
  struct Bucket {
    double tokens;
    base::Time at;
  };
  const std::shared_ptr<base::TimeSource> clock_;
  const double rate_;
  const double burst_;
  base::Mutex mu_;
  std::map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
};

// Whether a sign-in "path" stays on the origin: it begins with "/" and holds no control
// character and no "\".
bool IsSafeRedirectPath(std::string_view path);

// The token of a request: the trimmed "X-CVA-Token" header, else the trimmed "cva_token"
// cookie; empty when neither holds one.
std::string RequestToken(const Request& req);

struct SignInDeps {
  std::shared_ptr<apiauth::Service> service;  // null in single-user mode
  std::vector<std::string> allowed_origins;
  bool use_https = false;
  logging::Logger log;
  std::shared_ptr<PeerRateLimiter> start_limiter;
};

void RegisterSignInRoutes(Router& api, const std::shared_ptr<const SignInDeps>& deps);

}  // namespace cv::api
