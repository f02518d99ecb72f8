#include "pkg/runtime/component/webproxy/host_rules.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace cv::component::webproxy {
namespace {

// A "Host" value: uri-host with an optional port, no user information, no escapes.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.find_first_of("%@ \t") != std::string_view::npos) return false;
  auto authority = boost::urls::parse_authority(host);
  if (!authority || authority->encoded_host().empty()) return false;
  if (authority->has_port() && !authority->port().empty()) {
    if (authority->port().size() > 5 || authority->port_number() == 0) return false;
  }
  return true;
}

}  // namespace

base::Result<RequestHost> ResolveRequestHost(std::string_view target,
                                             const std::vector<std::string_view>& host_headers) {
  if (host_headers.empty()) return base::Error::New("missing Host header");
  if (host_headers.size() > 1) return base::Error::New("repeated Host header");
  const std::string_view header = base::TrimSpace(host_headers.front());
  if (!ValidHost(header)) return base::Error::New("malformed Host header");
  if (target.starts_with('/')) return RequestHost{std::string(header), std::string(target)};

  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return base::Error::New("malformed request target");
  const std::string scheme = base::ToLower(uri->scheme());
  if ((scheme != "http" && scheme != "https") || !uri->has_authority() ||
      !ValidHost(uri->encoded_host_and_port()) || uri->has_userinfo()) {
    return base::Error::New("malformed request target");
  }
  std::string origin(uri->encoded_path());
  if (origin.empty()) origin = "/";
  if (uri->has_query()) origin += "?" + std::string(uri->encoded_query());
  return RequestHost{std::string(uri->encoded_host_and_port()), std::move(origin)};
}

}  // namespace cv::component::webproxy
