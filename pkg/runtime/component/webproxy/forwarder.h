// HostUIForwarder: which requests are for the proxy's own pages on the bare ingress domain, where
// an unauthorised request is sent to sign in, and where the page returns afterwards. Host names
// compare without letter case; only the domain and names under it count as the proxy's.
//
// Threads: request tasks read the domain, Update (the component's loop) writes it, under the
// forwarder's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/webproxy/proxy_request.h"

namespace cv::component::webproxy {

// The host name of a "host[:port]" text in lower case, without brackets; empty when malformed.
std::string HostName(std::string_view host);
// Whether host is domain or a name under it (letter case aside); never for an empty domain.
bool IsUnderDomain(std::string_view host_name, std::string_view domain);
// Go's url.QueryEscape: only letters, digits and "-_.~" stay; a blank becomes "+".
std::string QueryEscape(std::string_view text);

class HostUIForwarder {
 public:
  explicit HostUIForwarder(logging::Logger log) : log_(std::move(log)) {}

  bool IsUIRequest(const ProxyRequest& req) const;
  // The sign-in page on the bare domain with the request's own URL, escaped twice, as "ref".
  std::string ForwardToLoginURL(const ProxyRequest& req) const;
  // The address in the "ref" of the calling page ("HX-Current-URL"), when it is on the domain.
  std::optional<std::string> ReferBackURL(const ProxyRequest& req) const;
  void Update(const msg::Request& request);

 private:
  std::string Domain() const;

  const logging::Logger log_;
  mutable base::SharedMutex mu_;  // guards domain_
  std::string domain_ GUARDED_BY(mu_);
};

}  // namespace cv::component::webproxy
