#include "pkg/api/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/envelopes.h"

namespace cv::api {
namespace {

bool IsJSON(std::string_view content_type) {
  return base::ToLower(content_type).starts_with("application/json");
}

bool IsMaskedMember(const std::string& key) {
  if (key == "url" || key == "imagePng" || key == "imageText") return true;
  const std::string lower = base::ToLower(key);
  for (std::string_view word : {"token", "secret", "password", "bootcode"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void MaskMembers(base::Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsMaskedMember(key)) {
        member = "***";
      } else {
        MaskMembers(member);
      }
    }
  } else if (value.is_array()) {
    for (base::Json& element : value) MaskMembers(element);
  }
}

// Whoever logs an access line.
struct AccessLine {
  logging::Logger log;
  std::string head;  // remote, "- -" and the quoted request line
  std::string tail;  // the quoted Referer and User-Agent
  std::chrono::steady_clock::time_point start;

  void Write(int status, std::uint64_t bytes) const {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    log.Tracef("{} {} {} {} {}", head, status, bytes, tail,
               base::FormatDuration(std::chrono::duration_cast<base::Duration>(elapsed)));
  }
};

// A stream whose access line is written when it ends, with the bytes it sent.
class LoggedStream final : public ResponseStream {
 public:
  LoggedStream(std::shared_ptr<ResponseStream> inner, AccessLine line, int status)
      : inner_(std::move(inner)), line_(std::move(line)), status_(status) {}

  void Watch(base::ReadyWatcherPtr wake) override { inner_->Watch(std::move(wake)); }
  bool Next(std::string& out) override { return inner_->Next(out); }
  void KeepAlive(std::string& out) override { inner_->KeepAlive(out); }
  void Stop(std::uint64_t sent) override {
    inner_->Stop(sent);
    line_.Write(status_, sent);
  }

 private:
  const std::shared_ptr<ResponseStream> inner_;
  const AccessLine line_;
  const int status_;
};

}  // namespace

std::string MaskedBody(std::string_view body) {
  base::Result<base::Json> json = base::Parse(body);
  if (!json.ok()) return fmt::format("({} bytes)", body.size());
  MaskMembers(*json);
  return json->dump(-1, ' ', false, base::Json::error_handler_t::replace)
      .substr(0, kLoggedBodyLimit);
}

Middleware MiddlewareLogging(logging::Logger log) {
  return [log = std::move(log)](Request& req, Response& res, const Handler& next) {
    if (req.route == RouteKind::kHealth) {
      next(req, res);
      return;
    }
    AccessLine line{
        log, fmt::format("{} - - \"{} {} {}\"", req.remote, req.method, req.target, req.protocol),
        fmt::format("\"{}\" \"{}\"", req.headers.Get("Referer"), req.headers.Get("User-Agent")),
        std::chrono::steady_clock::now()};
    next(req, res);
    if (res.stream) {
      res.stream =
          std::make_shared<LoggedStream>(std::move(res.stream), std::move(line), res.status);
      return;
    }
    line.Write(res.status, res.body.size());
    if (!req.path.starts_with("/api/") || req.route == RouteKind::kSignIn) return;
    if (IsJSON(req.headers.Get("Content-Type")) && !req.body.empty()) {
      log.Tracef("  Req: {}", MaskedBody(req.body));
    }
    if (IsJSON(res.headers.Get("Content-Type")) && !res.body.empty()) {
      log.Tracef("  Res: {}", MaskedBody(res.body));
    }
  };
}

Middleware MiddlewareOrigin(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](Request& req, Response& res, const Handler& next) {
    const std::string origin(req.headers.Get("Origin"));
    const bool ok = IsAllowedOrigin(allowed, origin);
    res.headers.Add("Vary", "Origin");
    if (ok) {
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Access-Control-Allow-Credentials", "true");
    }
    if (req.method == "OPTIONS") {
      if (!ok) {
        WriteError(res, 403, "invalid_origin", "origin not allowed");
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
    WriteError(res, 403, "invalid_origin", "origin not allowed");
  };
}

}  // namespace cv::api
