// SubdomainLookupHandler: the proxied services from the controller's port mappings, and the one
// a request's host names. A mapping becomes a service when its service name begins with "http",
// its signature holds (as the layer-4 gateway checks it) and its target is an address the proxy
// may reach: never loopback, unspecified, link-local or multicast, never this host's own proxy
// port. A host names a service only under the ingress domain: its last label in front of the
// domain is the key.
//
// Threads: Update on the component's loop, Lookup on request tasks; the lookup lock guards the
// domain and the swap of the registry's table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "logging/logger.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/webproxy/registry.h"

namespace cv::component::webproxy {

struct LookupChecks {
  // The mapping's signature; no error when it may be honoured.
  std::function<base::Error(const msg::PortMappingRequest&)> signature;
  // Whether address is one of this host's own.
  std::function<bool(const base::Addr&)> is_local_address;
};

// Whether address belongs to a local interface (getifaddrs).
bool IsLocalInterfaceAddress(const base::Addr& address);

class SubdomainLookupHandler {
 public:
  SubdomainLookupHandler(std::uint16_t proxy_port, bool use_tls,
                         std::shared_ptr<ProxyRegistry> registry, LookupChecks checks,
                         logging::Logger log);

  // The node label of a host name under the domain; empty otherwise.
  std::string NodeName(std::string_view host) const;
  // The service the host names, if any.
  std::optional<ProxyEntry> Lookup(std::string_view host) const;
  void Update(const msg::Request& request);

 private:
  void HandleIngressRequest(const std::string& domain);
  void HandleL4GWRequest(const std::vector<msg::PortMappingRequest>& mappings);
  // Why target may not be proxied; none when it may.
  std::optional<std::string> RefusedTarget(const ProxyTarget& target) const;
  // The link rule; domain_ read by the caller.
  std::string LinkURL(const std::string& node, std::uint16_t port, const std::string& domain) const;

  const std::uint16_t proxy_port_;
  const bool use_tls_;
  const std::shared_ptr<ProxyRegistry> registry_;
  const LookupChecks checks_;
  const logging::Logger log_;
  mutable base::SharedMutex mu_;  // guards domain_ and the registry's replacement
  std::string domain_ GUARDED_BY(mu_);
};

}  // namespace cv::component::webproxy
