// The IPv4 networks derived from the host's interfaces: one per masked address of an interface
// that is not internal and whose name is not one of the agent's, container or loopback names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::component::network {

struct DiscoveredPrefix {
  std::string if_name;
  std::string net_address;            // canonical masked prefix, such as 192.168.1.0/24
  std::string gw_mac;                 // of the interface's first gateway inside the network
  runshared::NetworkMetrics metrics;  // is_if_up is the interface's running flag
};

// Case-sensitive prefixes of interface names that yield no network.
bool IsBlacklistedInterface(std::string_view name);

// Answers false to stop the walk.
using DiscoveredPrefixVisitor =
    std::function<bool(const base::Prefix& prefix, const std::string& text,
                       const std::string& gw_mac, const runshared::DiscoveredInterface& interface)>;

// Interface by interface, address by address, in the facts' order.
void ForEachDiscoveredPrefix(const runshared::DiscoveredNetworkFacts& facts,
                             const DiscoveredPrefixVisitor& visit);

// By interface name, in walk order, each interface network once.
std::map<std::string, std::vector<DiscoveredPrefix>, std::less<>> IndexDiscoveredPrefixes(
    const runshared::DiscoveredNetworkFacts& facts);

// The interface's metrics with is_if_up set to its running flag.
runshared::NetworkMetrics InterfaceMetrics(const runshared::DiscoveredInterface& interface);

}  // namespace cv::component::network
