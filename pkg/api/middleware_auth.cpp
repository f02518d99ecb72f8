#include "pkg/api/middleware.h"

#include <string>
#include <utility>

#include "pkg/api/envelopes.h"
#include "pkg/api/signin.h"
#include "pkg/profiles/subject.h"

namespace cv::api {

Middleware MiddlewareAuth(std::shared_ptr<apiauth::Service> service, const Endpoint& endpoint) {
  std::string own_origin = endpoint.scheme == "https" ? "https://" + endpoint.host_text : "";
  return [service = std::move(service), own_origin = std::move(own_origin)](
             Request& req, Response& res, const Handler& next) {
    if (req.route == RouteKind::kHealth || req.route == RouteKind::kSignIn) {
      next(req, res);
      return;
    }
    const std::string token = RequestToken(req);
    if (token.empty()) {
      WriteError(res, 401, "unauthorized", "missing CVA token");
      return;
    }
    std::string origin(req.headers.Get("Origin"));
    if (origin.empty()) origin = own_origin;
    base::Result<std::string> subject = service->Validate(token, origin);
    if (!subject.ok()) {
      WriteError(res, 401, "unauthorized", subject.error().Message());
      return;
    }
    req.ctx = profiles::WithSubject(req.ctx, std::move(*subject));
    next(req, res);
  };
}

}  // namespace cv::api
