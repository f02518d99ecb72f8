#include "pkg/api/signin.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/envelopes.h"

namespace cv::api {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<BootstrapStartRequest> auto& r) {
  v.Field("origin", r.origin);
  v.Field("secret", r.secret);
  v.OmitEmpty("path", r.path);
}
template <class V>
void Fields(V& v, base::RecordOf<BootstrapStartResponse> auto& r) {
  v.Field("bootCode", r.boot_code);
  v.Field("expiresIn", r.expires_in);
  v.Field("url", r.url);
}
template <class V>
void Fields(V& v, base::RecordOf<BootstrapTokenRequest> auto& r) {
  v.Field("bootCode", r.boot_code);
}
template <class V>
void Fields(V& v, base::RecordOf<RefreshRequest> auto& r) {
  v.Field("refreshToken", r.refresh_token);
}
template <class V>
void Fields(V& v, base::RecordOf<TokenResponse> auto& r) {
  v.Field("accessToken", r.access_token);
  v.Field("expiresIn", r.expires_in);
  v.OmitEmpty("refreshToken", r.refresh_token);
}

// The body as T; false (answered 422) when it does not decode.
template <class T>
bool DecodeBody(const Request& req, Response& res, T& out) {
  base::Result<base::Json> json = base::Parse(req.body);
  base::Result<T> value = json.ok() ? base::Decode<T>(*json) : base::Result<T>(json.error());
  if (!value.ok() || !json->is_object()) {
    WriteError(res, 422, "invalid_argument", "invalid JSON body");
    return false;
  }
  out = std::move(*value);
  return true;
}

std::int64_t WholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string JoinOrigins(const std::vector<std::string>& origins) {
  std::string out = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) out += (i ? " " : "") + origins[i];
  return out + "]";
}

void AnswerTokens(Response& res, const base::Result<apiauth::IssuedTokens>& tokens) {
  if (!tokens.ok()) {
    WriteError(res, 401, "invalid_grant", tokens.error().Message());
    return;
  }
  WriteSuccess(res, TokenResponse{tokens->access_token, WholeSeconds(tokens->expires_in),
                                  tokens->refresh_token});
}

}  // namespace

std::string RequestToken(const Request& req) {
  std::string header(base::TrimSpace(req.headers.Get("X-CVA-Token")));
  if (!header.empty()) return header;
  std::string_view cookies = req.headers.Get("Cookie");
  while (!cookies.empty()) {
    std::size_t semi = cookies.find(';');
    std::string_view pair = base::TrimSpace(cookies.substr(0, semi));
    if (pair.starts_with("cva_token=")) return std::string(base::TrimSpace(pair.substr(10)));
    if (semi == std::string_view::npos) break;
    cookies.remove_prefix(semi + 1);
  }
  return {};
}

CV_DEFINE_JSON(BootstrapStartRequest)
CV_DEFINE_JSON(BootstrapStartResponse)
CV_DEFINE_JSON(BootstrapTokenRequest)
CV_DEFINE_JSON(RefreshRequest)
CV_DEFINE_JSON(TokenResponse)

PeerRateLimiter::PeerRateLimiter(std::shared_ptr<base::TimeSource> clock, double rate, double burst)
    : clock_(std::move(clock)), rate_(rate), burst_(burst) {}

bool PeerRateLimiter::Allow(const std::string& peer) {
  const base::Time now = clock_->Now();
  base::MutexLock lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(peer, Bucket{burst_, now});
  Bucket& bucket = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now.Sub(bucket.at)).count();
    bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, elapsed) * rate_);
    bucket.at = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool IsSafeRedirectPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '\\';
  });
}

void RegisterSignInRoutes(Router& api, const std::shared_ptr<const SignInDeps>& deps) {
  api.Handle(
      "POST", "/auth/bootstrap/start",
      [deps](Request& req, Response& res) {
        // Every attempt counts, well-formed or not.
        if (deps->start_limiter && !deps->start_limiter->Allow(req.peer)) {
          WriteError(res, 429, "rate_limited", "too many sign-in attempts");
          return;
        }
        BootstrapStartRequest body;
        if (!DecodeBody(req, res, body)) return;
        if (!IsAllowedOrigin(deps->allowed_origins, body.origin)) {
          deps->log.Warnf("Bootstrap start rejected: origin={} allowed={}",
                          base::Quote(body.origin), JoinOrigins(deps->allowed_origins));
          WriteError(res, 403, "invalid_origin", "origin not allowed");
          return;
        }
        if (!body.path.empty() && !IsSafeRedirectPath(body.path)) {
          WriteError(res, 422, "invalid_argument",
                     "path must begin with \"/\" and stay on the origin");
          return;
        }
        if (!deps->service) {
          WriteError(res, 401, "invalid_grant", apiauth::ErrInvalidSecret.Message());
          return;
        }
        base::Result<apiauth::IssuedBootCode> code =
            deps->service->IssueBootCode(body.origin, body.secret, req.peer);
        if (!code.ok()) {
          WriteError(res, 401, "invalid_grant", code.error().Message());
          return;
        }
        const std::string path = body.path.empty() ? "/" : body.path;
        WriteSuccess(res, BootstrapStartResponse{code->code, WholeSeconds(code->expires_in),
                                                 body.origin + path + "#boot=" + code->code});
      },
      RouteKind::kSignIn);
  api.Handle(
      "POST", "/auth/bootstrap/token",
      [deps](Request& req, Response& res) {
        BootstrapTokenRequest body;
        if (!DecodeBody(req, res, body)) return;
        const std::string origin(req.headers.Get("Origin"));
        if (!IsAllowedOrigin(deps->allowed_origins, origin)) {
          deps->log.Warnf("bootstrap token rejected: origin={} allowed={}", base::Quote(origin),
                          JoinOrigins(deps->allowed_origins));
          WriteError(res, 403, "invalid_origin", "origin not allowed");
          return;
        }
        if (!deps->service) {
          WriteError(res, 401, "invalid_grant", apiauth::ErrInvalidCode.Message());
          return;
        }
        AnswerTokens(res, deps->service->RedeemBootCode(body.boot_code, origin, req.peer));
      },
      RouteKind::kSignIn);
  api.Handle(
      "POST", "/auth/refresh",
      [deps](Request& req, Response& res) {
        RefreshRequest body;
        if (!DecodeBody(req, res, body)) return;
        if (!deps->service) {
          WriteError(res, 401, "invalid_grant", apiauth::ErrInvalidToken.Message());
          return;
        }
        AnswerTokens(res, deps->service->Refresh(body.refresh_token));
      },
      RouteKind::kSignIn);
  api.Handle(
      "POST", "/auth/logout",
      [deps](Request& req, Response& res) {
        const std::string token = RequestToken(req);
        if (!token.empty() && deps->service) deps->service->Logout(token);
        std::string cookie =
            "cva_token=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly";
        if (deps->use_https) cookie += "; Secure";
        cookie += "; SameSite=Lax";
        res.headers.Add("Set-Cookie", std::move(cookie));
        WriteAPIError(res, {});
      },
      RouteKind::kSignIn);
}

}  // namespace cv::api
