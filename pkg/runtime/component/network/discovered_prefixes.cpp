#include "pkg/runtime/component/network/discovered_prefixes.h"

#include <array>
#include <set>

#include "base/result.h"

namespace cv::component::network {
namespace {

std::string GatewayMacForDiscoveredPrefix(const runshared::DiscoveredInterface& interface,
                                          const base::Prefix& network) {
  for (const runshared::DiscoveredGateway& gateway : interface.gateways) {
    base::Result<base::Addr> addr = base::ParseAddr(gateway.address);
    if (addr.ok() && network.Contains(*addr)) return gateway.hardware_addr;
  }
  return "";
}

}  // namespace

bool IsBlacklistedInterface(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kIgnored = {
      "corva", "docker", "lo", "veth", "Loopback", "Local Area Connection"};
  for (std::string_view ignored : kIgnored) {
    if (name.starts_with(ignored)) return true;
  }
  return false;
}

runshared::NetworkMetrics InterfaceMetrics(const runshared::DiscoveredInterface& interface) {
  runshared::NetworkMetrics metrics = interface.metrics;
  metrics.is_if_up = interface.is_running;
  return metrics;
}

void ForEachDiscoveredPrefix(const runshared::DiscoveredNetworkFacts& facts,
                             const DiscoveredPrefixVisitor& visit) {
  if (!facts.interfaces) return;
  for (const runshared::DiscoveredInterface& interface : *facts.interfaces) {
    if (interface.is_internal || IsBlacklistedInterface(interface.name)) continue;
    for (const std::string& address : interface.addresses) {
      base::Result<base::Prefix> parsed = base::ParsePrefix(address);
      if (!parsed.ok()) continue;
      const base::Prefix network = parsed->Masked();
      if (!network.Addr().Is4() || network.Bits() <= 0) continue;
      if (!visit(network, network.String(), GatewayMacForDiscoveredPrefix(interface, network),
                 interface)) {
        return;
      }
    }
  }
}

std::map<std::string, std::vector<DiscoveredPrefix>, std::less<>> IndexDiscoveredPrefixes(
    const runshared::DiscoveredNetworkFacts& facts) {
  std::map<std::string, std::vector<DiscoveredPrefix>, std::less<>> index;
  std::set<std::string> seen;
  ForEachDiscoveredPrefix(facts, [&](const base::Prefix&, const std::string& text,
                                     const std::string& gw_mac,
                                     const runshared::DiscoveredInterface& interface) {
    if (seen.insert(interface.name + "|" + text).second) {
      index[interface.name].push_back({interface.name, text, gw_mac, InterfaceMetrics(interface)});
    }
    return true;
  });
  return index;
}

}  // namespace cv::component::network
