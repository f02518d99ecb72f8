#include "pkg/api/endpoint.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <utility>

namespace cv::api {
namespace {

std::vector<std::string> WebViewOrigins() {
  const std::string h(kWebViewHost);
  return {
      "app://" + h,
      h + "://" + h,
      h + "://" + h + ".localhost:34115",
      "http://" + h,
      "http://" + h + ".localhost",
      "https://" + h,
  };
}

// The host of a Host header value: "[..]" kept whole, else the text before the last ":".
std::string_view HostOfHeader(std::string_view value) {
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    return close == std::string_view::npos ? value : value.substr(0, close + 1);
  }
  std::size_t colon = value.rfind(':');
  return colon == std::string_view::npos ? value : value.substr(0, colon);
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return base::Errorf("invalid socket URL: {}", base::Error::New(parsed.error().message()));
  }
  Endpoint out;
  out.text = std::string(url);
  out.scheme = std::string(parsed->scheme());
  out.host = std::string(parsed->encoded_host());
  out.port = std::string(parsed->port());
  out.host_text = std::string(parsed->encoded_host_and_port());
  out.path = std::string(parsed->path());
  return out;
}

std::string APIPathPrefix(std::string_view base_path) {
  if (!base_path.empty() && base_path.front() == '/') base_path.remove_prefix(1);
  if (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  if (base_path.empty()) return "/api/v1";
  return "/" + std::string(base_path) + "/api/v1";
}

std::vector<std::string> BuildAllowedOrigins(const Endpoint& endpoint) {
  std::vector<std::string> out;
  if (endpoint.scheme == "https") {
    out.push_back("https://" + endpoint.host_text);
    const std::string port = endpoint.port.empty() ? "" : ":" + endpoint.port;
    if (endpoint.host == "127.0.0.1") out.push_back("https://localhost" + port);
    if (endpoint.host == "localhost") out.push_back("https://127.0.0.1" + port);
  }
  for (std::string& origin : WebViewOrigins()) out.push_back(std::move(origin));
  return out;
}

std::vector<std::string> SingleUserOrigins(const Endpoint& endpoint) {
  std::vector<std::string> out = {endpoint.scheme + "://" + endpoint.host_text};
  for (std::string& origin : WebViewOrigins()) out.push_back(std::move(origin));
  return out;
}

bool IsAllowedOrigin(const std::vector<std::string>& allowed, std::string_view origin) {
  if (origin.empty()) return false;
  for (const std::string& entry : allowed) {
    if (entry == origin) return true;
  }
  return false;
}

bool IsAllowedHost(const Endpoint& endpoint, std::string_view host_header) {
  std::string_view host = HostOfHeader(host_header);
  return host == "localhost" || host == "127.0.0.1" || (!host.empty() && host == endpoint.host);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace cv::api
