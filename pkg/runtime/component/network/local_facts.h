// The pure parts of the local network facts: which local networks this node serves, domain
// normalisation, reverse zones, confidence words and the comparison of two collections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::component::network {

struct ResolvedLocalNetwork {
  std::string network_id;
  std::string network_type;
  std::string address;  // the smallest canonical text of the network's route prefixes
};

// The desired local networks with route prefixes at this node, by network id.
std::vector<ResolvedLocalNetwork> ResolvedLocalNetworksForFacts(
    const connectivity::ResolvedPolicySnapshot& snapshot);

// One final dot dropped, trimmed, lower-cased; none for an empty result or ".".
std::optional<std::string> NormalizeDomain(std::string_view text);

// The in-addr.arpa zone of the whole octets of a masked IPv4 prefix; empty when there is none.
std::string DeriveReverseZone(const base::Prefix& prefix);

// "resolv-conf", "interface-dhcp" or "unknown" for the host's DNS applier.
std::string DNSConfidence(std::string_view applier_name);

// Equal once collection times, resolver order and repeated domains are left aside.
bool EqualLocalFactsIgnoringObservedAt(const std::vector<runshared::LocalNetworkFacts>& a,
                                       const std::vector<runshared::LocalNetworkFacts>& b);

}  // namespace cv::component::network
