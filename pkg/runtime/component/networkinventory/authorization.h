// Inventory query authorisation: from this node's own resolved policy alone, whether a query
// may be sent (asking end) or answered (answering end), through which routes and about which
// destination; and the prefix and port rules with which pages are filtered and checked. Pure
// functions of the snapshot they are given; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/connectivity/resolved_policy.h"

namespace cv::component::networkinventory {

struct AuthorizedTarget {
  std::uint64_t generation = 0;
  std::string src_node_id;
  std::string dst_node_id;
  std::string target_id;
  connectivity::SubjectRef destination;
  std::string destination_name;
  std::optional<base::Addr> node_address;  // for a "node" destination
  std::vector<connectivity::ResolvedPolicyRoute> routes;

  std::vector<std::string> DestinationPrefixes() const;
  // Equal apart from the snapshot generation.
  bool SameTarget(const AuthorizedTarget& other) const;
};

base::Result<AuthorizedTarget> AuthorizeSource(const connectivity::ResolvedPolicySnapshot& policy,
                                               std::string_view dst_node_id,
                                               std::string_view target_id);
base::Result<AuthorizedTarget> AuthorizeExit(const connectivity::ResolvedPolicySnapshot& policy,
                                             std::string_view src_node_id,
                                             std::string_view dst_node_id,
                                             std::string_view target_id);

// The one other node that serves the target in dst_node_id's place, when there is one.
std::optional<std::string> FallbackInventoryProvider(
    const connectivity::ResolvedPolicySnapshot& policy, const connectivity::Target& target,
    std::string_view dst_node_id);

std::vector<base::Prefix> RoutePrefixes(
    const std::vector<connectivity::ResolvedPolicyRoute>& routes);
std::vector<std::string> AuthorizedPrefixes(
    const std::vector<connectivity::ResolvedPolicyRoute>& routes);
bool DeviceAddressAllowed(std::string_view address,
                          const std::vector<connectivity::ResolvedPolicyRoute>* routes,
                          const std::vector<base::Prefix>& prefixes);
bool ServiceAllowed(const std::vector<connectivity::ResolvedPolicyRoute>& routes,
                    const base::Addr& address, std::uint16_t port);

}  // namespace cv::component::networkinventory
