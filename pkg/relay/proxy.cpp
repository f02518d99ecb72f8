#include "pkg/relay/proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/strings.h"
#include "pkg/platform/platnet/route_target.h"

namespace cv::relay {
namespace {

std::string EitherCase(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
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
                 const std::optional<base::Addr>& host_addr, const std::string& port) {
  if (entry == "*") return true;
  if (base::Result<base::Prefix> prefix = base::ParsePrefix(entry); prefix.ok()) {
    return host_addr && prefix->Masked().Contains(*host_addr);
  }
  std::string name(entry);
  std::string entry_port;
  if (auto split = platnet::SplitHostPort(entry); split.ok()) {
    name = split->first;
    entry_port = split->second;
  } else if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || (!entry_port.empty() && entry_port != port)) return false;
  if (std::optional<base::Addr> entry_addr = HostAddr(name)) return host_addr == entry_addr;
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.front() == '.') return host.ends_with(name);
  return host == name || host.ends_with("." + name);
}

// Empty (the default applies) or a decimal number up to 65535.
bool ValidPort(std::string_view port) {
  std::uint16_t value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return port.empty() || (error == std::errc() && end == port.data() + port.size());
}

// Local servers, and those that an entry of the NO_PROXY list covers.
bool BypassesProxy(std::string_view list, const Endpoint& server) {
  const std::string host = base::ToLower(server.host);
  const std::optional<base::Addr> host_addr = HostAddr(host);
  if (host == "localhost" || (host_addr && host_addr->IsLoopback())) return true;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = base::ToLower(base::TrimSpace(list.substr(start, end - start)));
    start = end + 1;
    if (!entry.empty() && EntryCovers(entry, host, host_addr, server.port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFromProcess() {
  return {EitherCase("HTTPS_PROXY", "https_proxy"), EitherCase("NO_PROXY", "no_proxy")};
}

base::Result<std::optional<Proxy>> ProxyFor(const Endpoint& server, const ProxyEnvironment& env) {
  if (env.https_proxy.empty() || BypassesProxy(env.no_proxy, server)) {
    return std::optional<Proxy>();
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
  Proxy proxy;
  proxy.endpoint = MakeEndpoint(url->host_type() == boost::urls::host_type::ipv6
                                    ? url->host_ipv6_address().to_string()
                                    : std::string(url->host()),
                                url->port().empty() ? "80" : std::string(url->port()));
  if (url->has_userinfo()) {
    proxy.authorization =
        "Basic " + base::Base64Encode(base::AsBytes(url->user() + ":" + url->password()));
  }
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace cv::relay
