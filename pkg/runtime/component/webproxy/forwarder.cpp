#include "pkg/runtime/component/webproxy/forwarder.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/api/query_params.h"

namespace cv::component::webproxy {
namespace {

// "%s://%s%s": the scheme of the connection, the host and the request target.
base::Result<boost::urls::url> ActualURL(const ProxyRequest& req) {
  const std::string text =
      std::string(req.tls ? "https" : "http") + "://" + req.host + req.http.target;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return base::Errorf("parse {}: {}", base::Quote(text), parsed.error().message());
  return boost::urls::url(*parsed);
}

std::string QueryUnescape(std::string_view text) {
  auto values = api::ParseQuery("v=" + std::string(text));
  auto it = values.find("v");
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

std::string HostName(std::string_view host) {
  auto authority = boost::urls::parse_authority(host);
  if (!authority || authority->has_userinfo()) return {};
  std::string name = authority->host_type() == boost::urls::host_type::ipv6
                         ? authority->host_ipv6_address().to_string()
                         : std::string(authority->host());
  return base::ToLower(name);
}

bool IsUnderDomain(std::string_view host_name, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string host = base::ToLower(host_name);
  const std::string want = base::ToLower(domain);
  return host == want || host.ends_with("." + want);
}

std::string QueryEscape(std::string_view text) {
  // EncodeQuery writes "=" and the escaped value for an empty name.
  return api::EncodeQuery({{"", {std::string(text)}}}).substr(1);
}

std::string HostUIForwarder::Domain() const {
  base::ReaderLock lock(mu_);
  return domain_;
}

bool HostUIForwarder::IsUIRequest(const ProxyRequest& req) const {
  base::Result<boost::urls::url> url = ActualURL(req);
  if (!url.ok()) {
    log_.Errorf("Error extracting URL from request: {}", url.error());
    return false;
  }
  const std::string domain = Domain();
  return !domain.empty() && HostName(req.host) == base::ToLower(domain) &&
         url->path().starts_with("/");
}

std::string HostUIForwarder::ForwardToLoginURL(const ProxyRequest& req) const {
  base::Result<boost::urls::url> url = ActualURL(req);
  if (!url.ok()) {
    log_.Errorf("Error extracting URL from request: {}", url.error());
    return {};
  }
  const std::string reference = QueryEscape(url->buffer());
  // The sign-in page is on the bare domain, whatever name the request used.
  url->set_host(Domain());
  url->set_encoded_path("/index.html");
  url->set_encoded_query("ref=" + QueryEscape(reference));
  url->remove_fragment();
  return std::string(url->buffer());
}

std::optional<std::string> HostUIForwarder::ReferBackURL(const ProxyRequest& req) const {
  const std::string_view current = req.http.headers.Get("HX-Current-URL");
  if (current.empty()) return std::nullopt;
  auto page = boost::urls::parse_uri(current);
  if (!page) return std::nullopt;
  auto values = api::ParseQuery(page->encoded_query());
  auto it = values.find("ref");
  if (it == values.end() || it->second.empty()) return std::nullopt;
  const std::string reference = QueryUnescape(it->second.front());
  auto back = boost::urls::parse_uri(reference);
  if (!back || (back->scheme() != "http" && back->scheme() != "https")) return std::nullopt;
  if (!IsUnderDomain(HostName(back->encoded_host_and_port()), Domain())) return std::nullopt;
  return reference;
}

void HostUIForwarder::Update(const msg::Request& request) {
  if (!request.ingress) return;
  base::MutexLock lock(mu_);
  domain_ = request.ingress->domain_name;
}

}  // namespace cv::component::webproxy
