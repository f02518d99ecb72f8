#include "pkg/runtime/component/webproxy/lookup.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <array>
#include <cstring>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/component/webproxy/forwarder.h"

namespace cv::component::webproxy {

bool IsLocalInterfaceAddress(const base::Addr& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    base::Addr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a = base::AddrFrom4(bytes);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      a = base::AddrFrom16(bytes);
    }
    found = a.IsValid() && a.Unmap() == address.Unmap();
  }
  freeifaddrs(list);
  return found;
}

SubdomainLookupHandler::SubdomainLookupHandler(std::uint16_t proxy_port, bool use_tls,
                                               std::shared_ptr<ProxyRegistry> registry,
                                               LookupChecks checks, logging::Logger log)
    : proxy_port_(proxy_port),
      use_tls_(use_tls),
      registry_(std::move(registry)),
      checks_(std::move(checks)),
      log_(std::move(log)) {}

std::string SubdomainLookupHandler::NodeName(std::string_view host) const {
  std::string name = HostName(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string domain;
  {
    base::ReaderLock lock(mu_);
    domain = base::ToLower(domain_);
  }
  const std::string suffix = "." + domain;
  if (domain.empty() || !name.ends_with(suffix)) return {};
  name.resize(name.size() - suffix.size());
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::optional<ProxyEntry> SubdomainLookupHandler::Lookup(std::string_view host) const {
  const std::string node = NodeName(host);
  log_.Sillyf("Looking up proxy for node {}", node);
  std::optional<ProxyEntry> entry;
  if (!node.empty()) entry = registry_->Lookup(node);
  if (entry) {
    log_.Sillyf("Found matching proxy for node {}", node);
  } else {
    log_.Debugf("No proxy found for node {}", node);
  }
  return entry;
}

void SubdomainLookupHandler::Update(const msg::Request& request) {
  if (request.ingress) HandleIngressRequest(request.ingress->domain_name);
  if (request.l4_gateway) {
    HandleL4GWRequest(
        request.l4_gateway->port_mappings.value_or(std::vector<msg::PortMappingRequest>{}));
  }
}

std::string SubdomainLookupHandler::LinkURL(const std::string& node, std::uint16_t port,
                                            const std::string& domain) const {
  return fmt::format("{}://{}-{}.{}:{}", use_tls_ ? "https" : "http", node, port, domain,
                     proxy_port_);
}

void SubdomainLookupHandler::HandleIngressRequest(const std::string& domain) {
  log_.Sillyf("Handling ingress request for domain {}", domain);
  base::MutexLock lock(mu_);
  domain_ = domain;
  std::map<std::string, ProxyEntry> table;
  for (ProxyEntry entry : registry_->GetAll()) {
    entry.address = LinkURL(entry.node, entry.private_port, domain_);
    if (!boost::urls::parse_uri(entry.address)) {
      log_.Errorf("Invalid link URL received for node {}:{}, error: {}", entry.node,
                  entry.private_port, "malformed URL");
      continue;
    }
    table[base::ToLower(fmt::format("{}-{}", entry.node, entry.private_port))] = std::move(entry);
  }
  registry_->SetAll(std::move(table));
}

std::optional<std::string> SubdomainLookupHandler::RefusedTarget(const ProxyTarget& t) const {
  const base::Addr a = t.address.Unmap();
  if (a.IsLoopback()) return "a loopback address";
  if (a.IsUnspecified()) return "an unspecified address";
  if (a.IsLinkLocalUnicast()) return "a link-local address";
  if (a.IsMulticast()) return "a multicast address";
  if (t.port == proxy_port_ && checks_.is_local_address && checks_.is_local_address(a)) {
    return "the web proxy itself";
  }
  return std::nullopt;
}

void SubdomainLookupHandler::HandleL4GWRequest(
    const std::vector<msg::PortMappingRequest>& mappings) {
  std::map<std::string, ProxyEntry> table;
  std::string domain;
  {
    base::ReaderLock lock(mu_);
    domain = domain_;
  }
  for (const msg::PortMappingRequest& m : mappings) {
    const std::string scheme = base::ToLower(m.service_name);
    if (!scheme.starts_with("http")) continue;
    base::Result<base::Addr> address = base::ParseAddr(m.private_ip);
    const std::string host =
        address.ok() && address->Is6() ? "[" + m.private_ip + "]" : m.private_ip;
    const std::string target_text = fmt::format("{}://{}:{}", scheme, host, m.private_port);
    if (!boost::urls::parse_uri(target_text) || !address.ok() ||
        (scheme != "http" && scheme != "https")) {
      log_.Warnf("Invalid proxy URL received for node {}:{}, error: {}", m.node_name,
                 m.private_port, "not an http or https URL to an IP address");
      continue;
    }
    const ProxyTarget target{scheme, *address, m.private_port};
    if (std::optional<std::string> why = RefusedTarget(target)) {
      log_.Warnf("Refusing proxy for node {}:{} to {}: {}", m.node_name, m.private_port,
                 target_text, *why);
      continue;
    }
    if (checks_.signature) {
      if (base::Error err = checks_.signature(m)) {
        log_.Warnf("Refusing proxy for node {}:{} to {}: {}", m.node_name, m.private_port,
                   target_text, err);
        continue;
      }
    }
    const std::string link = LinkURL(m.node_name, m.private_port, domain);
    if (!boost::urls::parse_uri(link)) {
      log_.Warnf("Invalid link URL received for node {}:{}, error: {}", m.node_name, m.private_port,
                 "malformed URL");
      continue;
    }
    log_.Debugf("Adding proxy for node {}:{} with internal address {}", m.node_name, m.private_port,
                target_text);
    table[base::ToLower(fmt::format("{}-{}", m.node_name, m.private_port))] =
        ProxyEntry{m.node_name, m.private_port, link, target};
  }
  base::MutexLock lock(mu_);
  registry_->SetAll(std::move(table));
}

}  // namespace cv::component::webproxy
