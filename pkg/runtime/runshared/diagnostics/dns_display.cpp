#include "pkg/runtime/runshared/diagnostics/dns_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/result.h"
#include "base/strings.h"

namespace cv::runshared {

DNSDisplayNames::DNSDisplayNames(const NodeCatalogSnapshot* catalog,
                                 const SecurityDiagnosticsService* security,
                                 const connectivity::ResolvedPolicySnapshot* policy)
    : catalog_(catalog), security_(security), policy_(policy) {}

std::string DNSDisplayNames::SecurityName(const char* type, const std::string& id) const {
  if (security_ == nullptr || id.empty()) return "";
  return std::string(base::TrimSpace(security_->GetSecurityEntityName(type, id)));
}

std::string DNSDisplayNames::Node(const std::string& node_id) const {
  if (node_id.empty()) return "";
  if (catalog_ != nullptr) {
    auto it = std::find_if(catalog_->nodes.begin(), catalog_->nodes.end(),
                           [&](const NodeCatalogEntry& e) { return e.node_id == node_id; });
    if (it != catalog_->nodes.end()) {
      const std::string_view name = base::TrimSpace(it->name);
      if (!name.empty()) return std::string(name);
    }
  }
  return SecurityName("node", node_id);
}

std::string DNSDisplayNames::Network(const std::string& network_id) const {
  return SecurityName("net", network_id);
}

std::string DNSDisplayNames::Source(std::string_view source) const {
  if (source.starts_with(kDNSSourceNodePrefix)) {
    return Node(std::string(source.substr(kDNSSourceNodePrefix.size())));
  }
  if (source.starts_with(kDNSSourceNetPrefix)) {
    return Network(std::string(source.substr(kDNSSourceNetPrefix.size())));
  }
  return "";
}

std::string DNSDisplayNames::TraceNode(const std::string& node_id) const {
  std::string name = Node(node_id);
  return name.empty() ? node_id : name;
}

std::string DNSDisplayNames::TraceNetwork(const std::string& network_id) const {
  std::string name = Network(network_id);
  if (!name.empty() && name != network_id) return name;
  if (policy_ != nullptr && !network_id.empty()) {
    for (const connectivity::ResolvedPolicyRoute& route : policy_->routes) {
      if (route.dst.type == "net" && route.dst.id == network_id &&
          !route.destination_network_name.empty()) {
        return route.destination_network_name;
      }
    }
  }
  return network_id;
}

std::string DNSDisplayNames::TraceSource(std::string_view source) const {
  if (source.empty() || source == kDNSSourceAny) return std::string(kDNSSourceAny);
  if (source.starts_with(kDNSSourceNodePrefix)) {
    return TraceNode(std::string(source.substr(kDNSSourceNodePrefix.size())));
  }
  if (source.starts_with(kDNSSourceNetPrefix)) {
    const std::string id(source.substr(kDNSSourceNetPrefix.size()));
    std::string name = Network(id);
    return name.empty() ? id : name;
  }
  return std::string(source);
}

std::vector<std::string> NormalizeDNSDomainList(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& domain : domains) {
    std::string entry = base::ToLower(base::TrimSpace(domain));
    if (entry.empty() || entry == ".") continue;
    if (!entry.ends_with('.')) entry += '.';
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

std::string DNSEndpointText(const base::Addr& addr, std::uint16_t port) {
  return base::AddrPort(addr.Unmap(), port).String();
}

std::string DNSEndpointText(std::string_view address, std::uint16_t port) {
  const std::string_view trimmed = base::TrimSpace(address);
  base::Result<base::Addr> addr = base::ParseAddr(trimmed);
  if (addr.ok()) return DNSEndpointText(*addr, port);
  return fmt::format("{}:{}", trimmed, port);
}

}  // namespace cv::runshared
