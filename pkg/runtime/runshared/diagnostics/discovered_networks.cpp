#include "pkg/runtime/runshared/diagnostics/discovered_networks.h"

#include <string>
#include <vector>

namespace cv::runshared {
namespace {

std::string AddrText(const base::Addr& addr) { return addr.IsValid() ? addr.String() : ""; }

DiscoveredInterface InterfaceOf(const platnet::Interface& in) {
  DiscoveredInterface out{
      .name = in.name,
      .index = in.index,
      .hardware_addr = in.hardware_addr,
      .kind = in.kind,
      .is_up = in.is_up,
      .is_running = in.is_running,
      .is_loopback = in.is_loopback,
      .is_internal = in.is_internal,
      .is_virtual = in.is_virtual,
      .addresses = {},
      .gateways = {},
      .metrics = {.last_metrics_time = std::nullopt,
                  .is_if_up = in.is_running,
                  .rx_bytes = in.metrics.rx_bytes,
                  .tx_bytes = in.metrics.tx_bytes,
                  .rx_bps = in.metrics.rx_bps,
                  .tx_bps = in.metrics.tx_bps},
  };
  for (const base::Prefix& prefix : in.addresses) out.addresses.push_back(prefix.String());
  for (const platnet::Gateway& gateway : in.gateways) {
    out.gateways.push_back({AddrText(gateway.address), gateway.hardware_addr});
  }
  return out;
}

}  // namespace

DiscoveredNetworkFacts BuildDiscoveredNetworkFacts(const platnet::Snapshot& snapshot) {
  DiscoveredNetworkFacts out;
  if (!snapshot.interfaces.empty()) {
    std::vector<DiscoveredInterface>& interfaces = out.interfaces.emplace();
    interfaces.reserve(snapshot.interfaces.size());
    for (const platnet::Interface& in : snapshot.interfaces) interfaces.push_back(InterfaceOf(in));
  }
  const platnet::RouteDecision& route = snapshot.os_default_route;
  if (route.is_os_default) {
    out.default_route = {AddrText(route.target), route.interface_name,
                         AddrText(route.source_address), AddrText(route.gateway), true};
  }
  return out;
}

}  // namespace cv::runshared
