// One request as the web proxy's handlers see it: the HTTP request (its target in origin form),
// the host it is for (the absolute-form target's authority, else the one "Host" header) and
// whether it came over TLS.
#pragma once

#include <string>

#include "pkg/api/http_types.h"

namespace cv::component::webproxy {

struct ProxyRequest {
  api::Request http;
  std::string host;  // host and optional port, as the client named them
  bool tls = false;
};

}  // namespace cv::component::webproxy
