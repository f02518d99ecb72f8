// Deriving what one source may see from the manager's inputs: the node records every source
// shares, the upstreams of the source (the host's resolvers for "any", relaying peers for the
// others) and the inventory zones of its routes. Pure functions: the same input and key give
// the same context, every list in a fixed order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/dns/records.h"

namespace cv::component::dns {

// The inventory a route's destination network is answered from, when it has one.
struct RouteInventoryView {
  std::string provider_node_id;
  std::string target_id;
  std::string domain;
};
using InventoryViewOf =
    std::function<std::optional<RouteInventoryView>(const connectivity::ResolvedPolicyRoute&)>;

struct SourceResolverDerivationInput {
  std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot;  // never null
  std::string organization_domain;
  std::map<std::string, std::string> node_dns_names;                  // node id -> DNS name
  std::shared_ptr<const msg::DNSFactsRequested> requested_dns_facts;  // may be null
  std::vector<Nameserver> local_dns_entries;
  InventoryViewOf inventory_view;  // empty: no zones
};

SourceResolverContext DeriveSourceResolverContext(const SourceKey& source,
                                                  const SourceResolverDerivationInput& input);

// The node records of the input; the same for every source.
std::vector<DNSRecord> DerivationLocalRecordsForSource(const SourceResolverDerivationInput& input);

// The operational routes of the source from local_node to relay_node that lead into networks
// behind the relay node, when one of them leads into network_id; else none.
std::vector<connectivity::ResolvedPolicyRoute> DNSRelayAllowedAnswerRoutes(
    std::string_view local_node_id, std::string_view relay_node_id, const SourceKey& source,
    const connectivity::ResolvedPolicySnapshot& snapshot, std::string_view network_id);
std::vector<base::Prefix> DNSRelayAllowedAnswerPrefixes(
    std::string_view local_node_id, std::string_view relay_node_id, const SourceKey& source,
    const connectivity::ResolvedPolicySnapshot& snapshot, std::string_view network_id);

// Two or more: network form, each text once, sorted by text. Fewer: unchanged.
std::vector<base::Prefix> DerivationDedupePrefixes(std::vector<base::Prefix> prefixes);
// The first of each key (serial, network, address, the three domain lists), in input order.
std::vector<Nameserver> DerivationDedupeNameservers(std::vector<Nameserver> nameservers);
// Lower case, trimmed, one final "." removed, labels normalised, empty labels dropped.
std::string DerivationNormalizeOrganizationDomain(std::string_view domain);
// a-z, 0-9 and "-" kept, other bytes "-", no "-" at the ends or twice, at most 63 bytes.
std::string DerivationNormalizeDNSLabel(std::string_view label);
// Without a final dot; empty when the node has none.
std::string DerivationNodeRecordHostname(std::string_view node_id, std::string_view domain,
                                         const std::map<std::string, std::string>& names);
// Empty name, type or value dropped, the first of each key kept, sorted by name, type, value.
std::vector<DNSRecord> DerivationDedupeDNSRecords(std::vector<DNSRecord> records);

}  // namespace cv::component::dns
