#include "pkg/platform/platnet/proxy_env.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "base/base64.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/strings.h"
#include "pkg/platform/platnet/route_target.h"

namespace cv::platnet {
namespace {

std::string EitherCase(const GetEnvFunc& env, std::string_view lower, std::string_view upper) {
  for (std::string_view name : {lower, upper}) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return *value;
  }
  return "";
}

// The address of an IP host: zone dropped, IPv4-mapped folded to IPv4.
std::optional<base::Addr> HostAddr(std::string_view host) {
  base::Result<base::Addr> addr = base::ParseAddr(host);
  if (!addr.ok()) return std::nullopt;
  return addr->WithZone("").Unmap();
}

// Whether one NO_PROXY entry (trimmed, lower case, not empty) covers the server.
bool EntryCovers(std::string_view entry, const std::string& host,
                 const std::optional<base::Addr>& host_addr, std::string_view port) {
  if (entry == "*") return true;
  if (base::Result<base::Prefix> prefix = base::ParsePrefix(entry); prefix.ok()) {
    return host_addr && prefix->Masked().Contains(*host_addr);
  }
  std::string name(entry);
  std::string entry_port;
  if (auto split = SplitHostPort(entry); split.ok()) {
    name = split->first;
    entry_port = split->second;
  } else if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (std::optional<base::Addr> entry_addr = HostAddr(name)) return host_addr == entry_addr;
  if (name.starts_with("*.")) {
    name.erase(0, 2);
  } else if (name.starts_with(".")) {
    name.erase(0, 1);
  }
  if (name.empty()) return false;
  return host == name || host.ends_with("." + name);
}

bool BypassesProxy(std::string_view list, std::string_view server_host, std::string_view port) {
  const std::string host = base::ToLower(server_host);
  const std::optional<base::Addr> host_addr = HostAddr(host);
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = base::ToLower(base::TrimSpace(list.substr(start, end - start)));
    start = end + 1;
    if (!entry.empty() && EntryCovers(entry, host, host_addr, port)) return true;
  }
  return false;
}

// Empty (the default applies) or a decimal number up to 65535.
bool ValidPort(std::string_view port) {
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return port.empty() || (error == std::errc() && end == port.data() + port.size());
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment(const GetEnvFunc& env) {
  return {EitherCase(env, "https_proxy", "HTTPS_PROXY"), EitherCase(env, "no_proxy", "NO_PROXY")};
}

ProxyEnvironment ProxyEnvironmentFromProcess() {
  return ReadProxyEnvironment([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

base::Result<std::optional<HttpProxy>> ProxyFor(std::string_view host, std::string_view port,
                                                const ProxyEnvironment& env) {
  if (env.https_proxy.empty() || BypassesProxy(env.no_proxy, host, port)) {
    return std::optional<HttpProxy>();
  }
  const std::string text = env.https_proxy.find("://") == std::string::npos
                               ? "http://" + env.https_proxy
                               : env.https_proxy;
  auto url = boost::urls::parse_uri(text);
  // A path right after the authority without "/" is what the parser makes of a bad port.
  if (!url || url->host().empty() ||
      (!url->encoded_path().empty() && url->encoded_path().front() != '/') ||
      !ValidPort(url->port())) {
    return base::Errorf("invalid proxy address {}", base::Quote(env.https_proxy));
  }
  if (const std::string scheme = base::ToLower(url->scheme()); scheme != "http") {
    return base::Errorf("proxy scheme {} is not supported", base::Quote(scheme));
  }
  HttpProxy proxy;
  proxy.host = url->host_type() == boost::urls::host_type::ipv6
                   ? url->host_ipv6_address().to_string()
                   : std::string(url->host());
  proxy.port = url->port().empty() ? "80" : std::string(url->port());
  if (url->has_userinfo()) {
    proxy.authorization =
        "Basic " + base::Base64Encode(base::AsBytes(url->user() + ":" + url->password()));
  }
  return std::optional<HttpProxy>(std::move(proxy));
}

}  // namespace cv::platnet
