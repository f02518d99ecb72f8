// The two pure rules of the inventory mirror: which DNS domain a network name gives, and which
// peer inventory (view) a route of the resolved policy leads to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/dns/derivation.h"

namespace cv::component::dns {

// Trimmed of white space, then of leading and trailing dots, lower-cased; none unless it is 1 to
// 253 bytes of labels of 1 to 63 letters, digits and "-", no label beginning or ending with "-".
std::optional<std::string> NormalizeNetworkInventoryDomain(std::string_view text);

// The view a route of a snapshot whose local node is local_node_id yields: a ready, valid,
// wanted route of this node into a network behind another node, through a target, of the
// permanent class with a permanent intent or the selectable class with a local selection.
std::optional<RouteInventoryView> NetworkInventoryViewForRoute(
    std::string_view local_node_id, const connectivity::ResolvedPolicyRoute& route);

struct NetworkInventoryDomainIndexEntry {
  std::string domain;
  std::vector<std::string> network_ids;  // ascending

  friend bool operator==(const NetworkInventoryDomainIndexEntry&,
                         const NetworkInventoryDomainIndexEntry&) = default;
};

// From network id to domain: one entry per domain, the longest domains first, equal lengths in
// byte order.
std::vector<NetworkInventoryDomainIndexEntry> NetworkInventoryDomainIndex(
    const std::map<std::string, std::string>& domain_of_network);

}  // namespace cv::component::dns
