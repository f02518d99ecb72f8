#include "pkg/api/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/envelopes.h"

namespace cv::api {
namespace {

bool IsJSON(std::string_view content_type) {
  return base::ToLower(content_type).starts_with("application/json");
}

std::string Head(const std::string& body) { return body.substr(0, kLoggedBodyLimit); }

}  // namespace

Middleware middlewareLogging(logging::Logger log) {
  return [log = std::move(log)](Request& req, Response& res, const Handler& next) {
    if (req.route == RouteKind::kHealth) {
      next(req, res);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log.Tracef("{} - - \"{} {} {}\" {} {} \"{}\" \"{}\" {}", req.remote, req.method, req.target,
               req.protocol, res.status, res.body.size(), req.headers.Get("Referer"),
               req.headers.Get("User-Agent"),
               base::FormatDuration(std::chrono::duration_cast<base::Duration>(elapsed)));
    if (!req.path.starts_with("/api/") || req.route == RouteKind::kSignIn) return;
    if (IsJSON(req.headers.Get("Content-Type")) && !req.body.empty()) {
      log.Tracef("  Req: {}", Head(req.body));
    }
    if (IsJSON(res.headers.Get("Content-Type")) && !res.body.empty()) {
      log.Tracef("  Res: {}", Head(res.body));
    }
  };
}

Middleware middlewareOrigin(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Request& req, Response& res, const Handler& next) {
    const std::string origin(req.headers.Get("Origin"));
    const bool ok = isAllowedOrigin(allowed, origin);
    res.headers.Add("Vary", "Origin");
    if (ok) {
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Access-Control-Allow-Credentials", "true");
    }
    if (req.method == "OPTIONS") {
      if (!ok) {
        writeError(res, 403, "invalid_origin", "origin not allowed");
        return;
      }
      res.headers.Set("Access-Control-Allow-Methods", "GET,POST,PATCH,PUT,DELETE,OPTIONS");
      res.headers.Set("Access-Control-Allow-Headers", "Content-Type, X-CVA-Token");
      res.status = 204;
      res.body.clear();
      return;
    }
    const bool exempt = req.route == RouteKind::kHealth || req.route == RouteKind::kSignIn;
    if (exempt || origin.empty() || ok) {
      next(req, res);
      return;
    }
    writeError(res, 403, "invalid_origin", "origin not allowed");
  };
}

}  // namespace cv::api
