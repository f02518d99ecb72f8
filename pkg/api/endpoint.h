// The control endpoint as the server reads it: its URL parts, the API path prefix under the base
// path, and the Host and Origin values a request may carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::api {

// The private scheme and host of the desktop app's web view; the desktop app uses the same word.
inline constexpr std::string_view kWebViewHost = "corvanet";

struct Endpoint {
  std::string text;       // as configured
  std::string scheme;     // "unix", "http" or "https" (exact)
  std::string host;       // without port; empty for unix
  std::string port;       // may be empty
  std::string host_text;  // host and port as written ("localhost:5180")
  std::string path;       // the percent-decoded socket path of a unix endpoint
};

// "invalid socket URL: %w" when the text is no URL; the scheme is checked by the listener.
base::Result<Endpoint> ParseEndpoint(std::string_view url);

// "/api/v1" under the base path: x, /x, x/ and /x/ give "/x/api/v1"; "" and "/" give "/api/v1".
std::string APIPathPrefix(std::string_view base_path);

// The origins a multi-user endpoint accepts: an https endpoint's own origin (and its loopback
// twin), then the six web-view origins.
std::vector<std::string> BuildAllowedOrigins(const Endpoint& endpoint);
// The origins a single-user TCP endpoint accepts: its own origin, then the web-view origins.
std::vector<std::string> SingleUserOrigins(const Endpoint& endpoint);
// Byte-for-byte membership; an empty origin is never allowed.
bool IsAllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin);

// Whether a TCP request's Host names this server: localhost, 127.0.0.1 or the endpoint's host,
// with or without a port.
bool IsAllowedHost(const Endpoint& endpoint, std::string_view host_header);

// Whether host is "localhost" or an IPv4 loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace cv::api
