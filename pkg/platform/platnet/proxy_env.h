// The HTTP proxy that the environment names for a TLS connection, read as curl reads it:
// https_proxy (or HTTPS_PROXY), a URL or "host[:port]" with optional credentials, unless
// no_proxy (or NO_PROXY) covers the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::platnet {

struct ProxyEnvironment {
  std::string https_proxy;
  std::string no_proxy;
};

using GetEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// Each variable in its lower-case spelling when that is set and not empty, else in upper case.
ProxyEnvironment ReadProxyEnvironment(const GetEnvFunc& env);
// The same of the process environment.
ProxyEnvironment ProxyEnvironmentFromProcess();

struct HttpProxy {
  std::string host;           // an IPv6 address without brackets
  std::string port;           // "80" when the URL gives none
  std::string authorization;  // "Basic ..." of the URL's user and password; empty without
};

// None when no proxy is named or a NO_PROXY entry covers the server. NO_PROXY is a
// comma-separated list, without regard to case or spaces; an entry is "*" (every server), an IP
// address, a CIDR prefix (covers addresses only) or a domain name: "example.com",
// ".example.com" and "*.example.com" each cover example.com and its sub-domains. Addresses and
// names may carry a port ("[v6]:port" for IPv6), which the server's must then equal. Local
// servers are not exempt: "localhost" and loopback addresses go in the list as for curl. The
// proxy URL must use "http" (the scheme taken when none is written); any other, or a URL without
// host or with a bad port, is an error.
base::Result<std::optional<HttpProxy>> ProxyFor(std::string_view host, std::string_view port,
                                                const ProxyEnvironment& env);

}  // namespace cv::platnet
