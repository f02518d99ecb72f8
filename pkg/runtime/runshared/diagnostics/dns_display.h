// The texts the DNS diagnostics records share: display names of nodes, networks and sources,
// normalised domain lists and endpoint texts. Pure functions over copies the caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"

namespace cv::runshared {

inline constexpr std::string_view kDNSSourceAny = "any";
inline constexpr std::string_view kDNSSourceNodePrefix = "node:";
inline constexpr std::string_view kDNSSourceNetPrefix = "net:";

// Display names from the node catalog, the security service and the resolved policy, any of
// which may be missing (null). The pointed-to values must outlive the object.
class DNSDisplayNames {
 public:
  DNSDisplayNames(const NodeCatalogSnapshot* catalog, const SecurityDiagnosticsService* security,
                  const connectivity::ResolvedPolicySnapshot* policy = nullptr);

  // The node's trimmed catalog name, else the security name of ("node", id); may be empty.
  std::string Node(const std::string& node_id) const;
  // The security name of ("net", id); may be empty.
  std::string Network(const std::string& network_id) const;
  // The name of a "node:" or "net:" source; empty for any other.
  std::string Source(std::string_view source) const;

  // The forms of a trace, never empty for a non-empty id: a node's name else its id; a
  // network's security name when it differs from the id, else the destination network name of
  // a resolved route to it, else the id; a source's name, "any" for "any".
  std::string TraceNode(const std::string& node_id) const;
  std::string TraceNetwork(const std::string& network_id) const;
  std::string TraceSource(std::string_view source) const;

 private:
  std::string SecurityName(const char* type, const std::string& id) const;

  const NodeCatalogSnapshot* catalog_;
  const SecurityDiagnosticsService* security_;
  const connectivity::ResolvedPolicySnapshot* policy_;
};

// Each entry trimmed and lower-cased, blanks and "." dropped, a trailing "." added, later
// duplicates dropped; the order otherwise kept.
std::vector<std::string> NormalizeDNSDomainList(const std::vector<std::string>& domains);

// "192.0.2.1:53", "[::1]:53"; an IPv4-mapped address as IPv4. A text that is no address is
// written trimmed, followed by ":" and the port.
std::string DNSEndpointText(const base::Addr& addr, std::uint16_t port);
std::string DNSEndpointText(std::string_view address, std::uint16_t port);

}  // namespace cv::runshared
