// The routers' middleware: the access log and, in multi-user mode, the origin check with its
// CORS answers on the root router and the token check on the API router. Exemptions go by the
// matched route's kind, never by the path's text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "pkg/api/apiauth/service.h"
#include "pkg/api/endpoint.h"
#include "pkg/api/router.h"

namespace cv::api {

// Bytes of a request or response body that the trace log shows.
inline constexpr std::size_t kLoggedBodyLimit = 4096;

// The JSON body for the trace log: members named like a token, secret, password or boot code
// and the registration's "url", "imagePng" and "imageText" read "***"; the first
// kLoggedBodyLimit bytes of the result. A body that does not parse logs only its length.
std::string MaskedBody(std::string_view body);

// One trace line per request (not for the health route), in the combined layout without the
// date fields and with the elapsed time (for a stream, when it ends, with the bytes it sent);
// for API paths the masked JSON bodies follow, never those of sign-in routes.
Middleware MiddlewareLogging(logging::Logger log);

// The CORS headers for allowed origins; OPTIONS answers 204 or 403 here; other methods from a
// disallowed origin get 403 "invalid_origin" unless the route is health or sign-in.
Middleware MiddlewareOrigin(std::vector<std::string> allowed_origins);

// The token check: every route but health and sign-in needs a token valid for the request's
// Origin (over HTTPS an absent Origin stands for the endpoint's own), else 401 "unauthorized";
// the handler's context then carries the token's subject.
Middleware MiddlewareAuth(std::shared_ptr<apiauth::Service> service, const Endpoint& endpoint);

}  // namespace cv::api
