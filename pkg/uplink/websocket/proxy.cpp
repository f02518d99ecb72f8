#include "pkg/uplink/websocket/proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/strings.h"

namespace cv::websocket {
namespace {

// The first of the two spellings that is set and not empty.
std::optional<std::string> EitherCase(const GetEnvFunc& env, std::string_view upper,
                                      std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool NoProxyCovers(std::string_view list, const std::string& host, std::string_view port) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = base::ToLower(base::TrimSpace(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const std::size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon) {
      if (entry.substr(colon + 1) != port) continue;
      entry.resize(colon);
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<std::optional<ProxyAddress>> ProxyFor(std::string_view host, std::string_view port,
                                                   const GetEnvFunc& env) {
  std::optional<std::string> proxy = EitherCase(env, "HTTPS_PROXY", "https_proxy");
  if (!proxy) return std::optional<ProxyAddress>();
  if (std::optional<std::string> no_proxy = EitherCase(env, "NO_PROXY", "no_proxy");
      no_proxy && NoProxyCovers(*no_proxy, base::ToLower(host), port)) {
    return std::optional<ProxyAddress>();
  }
  std::string text = *proxy;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = boost::urls::parse_uri(text);
  if (!url || url->host().empty() || (url->scheme() != "http" && url->scheme() != "https")) {
    return base::Errorf("invalid proxy address {}", base::Quote(*proxy));
  }
  ProxyAddress address;
  address.host = url->host_type() == boost::urls::host_type::ipv6
                     ? url->host_ipv6_address().to_string()
                     : std::string(url->host());
  address.port =
      url->has_port() ? std::string(url->port()) : (url->scheme() == "https" ? "443" : "80");
  return std::optional<ProxyAddress>(address);
}

}  // namespace cv::websocket
