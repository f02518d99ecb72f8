// The HTTP proxy that the process environment names for a host: HTTPS_PROXY (or https_proxy),
// unless NO_PROXY (or no_proxy) lists the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::websocket {

struct ProxyAddress {
  std::string host;
  std::string port;

  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};

using GetEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// None when no proxy applies. NO_PROXY entries are host names or domain suffixes (".example.com"
// or "example.com" also covers its sub-domains), optionally with a port, or "*" for every host.
// A proxy value that cannot be read is an error.
base::Result<std::optional<ProxyAddress>> ProxyFor(std::string_view host, std::string_view port,
                                                   const GetEnvFunc& env);

}  // namespace cv::websocket
