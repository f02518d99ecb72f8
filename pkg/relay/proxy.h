// The HTTP proxy that the process environment names for a relay server, taken the way WebSocket
// clients take it by default: HTTPS_PROXY (or https_proxy), a URL or "host[:port]" with optional
// credentials, unless the server is local or NO_PROXY (or no_proxy) covers it.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "pkg/relay/underlay_tls.h"

namespace cv::relay {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string no_proxy;
};

// The process's variables, each the upper-case spelling when it is set and not empty, else the
// lower-case one.
ProxyEnvironment ProxyEnvironmentFromProcess();

struct Proxy {
  Endpoint endpoint;          // port 80 when the URL gives none
  std::string authorization;  // "Basic ..." of the URL's user and password; empty without
};

// None when no proxy applies: none is named, the server is "localhost" or a loopback address, or
// a NO_PROXY entry covers it. NO_PROXY is a comma-separated list; an entry is "*" (every
// server), an IP address, a CIDR prefix, or a domain name ("example.com" covers it and its
// sub-domains, ".example.com" and "*.example.com" only its sub-domains); addresses and names may
// carry a port, which the server's must then equal. The proxy URL must use "http" (the scheme
// taken when none is written); any other, or a URL without host, is an error.
base::Result<std::optional<Proxy>> ProxyFor(const Endpoint& server, const ProxyEnvironment& env);

}  // namespace cv::relay
