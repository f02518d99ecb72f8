#include "pkg/platform/platnet/generic_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace cv::platnet {
namespace {

// Whether the lower-cased name is a short loopback name: "lo" alone or followed by digits
// ("lo0"), so that names such as "local area connection" still reach the later rules.
bool IsShortLoopbackName(std::string_view name) {
  if (!name.starts_with("lo")) return false;
  name.remove_prefix(2);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// Appends a gateway unless its address is listed; then only fills a missing link-layer address.
void AddGateway(std::vector<Gateway>& gateways, const base::Addr& address,
                const std::string& hardware_addr) {
  for (Gateway& gateway : gateways) {
    if (gateway.address == address) {
      if (gateway.hardware_addr.empty()) gateway.hardware_addr = hardware_addr;
      return;
    }
  }
  gateways.push_back({address, hardware_addr});
}

}  // namespace

std::pair<InterfaceKind, bool> ClassifyInterface(std::string_view name,
                                                 const HostInterfaceFlags& flags) {
  const std::string n = base::ToLower(name);
  if (flags.loopback || IsShortLoopbackName(n) || n.find("loopback") != std::string::npos) {
    return {std::string(kKindLoopback), false};
  }
  if (StartsWithAny(n, {"corva", "utun", "tun", "tap", "wg"})) {
    return {std::string(kKindTunnel), true};
  }
  if (n == "br-lan") return {std::string(kKindPhysical), false};
  if (StartsWithAny(n, {"br-", "bridge", "docker"})) return {std::string(kKindBridge), true};
  if (StartsWithAny(n, {"veth", "vmnet", "vboxnet", "hyper-v", "local area connection"})) {
    return {std::string(kKindVirtual), true};
  }
  return {std::string(kKindPhysical), false};
}

std::string FormatHardwareAddr(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

std::optional<base::Addr> AddrFromIP(std::span<const std::uint8_t> bytes) {
  std::optional<base::Addr> addr = base::AddrFromSlice(bytes);
  if (!addr) return std::nullopt;
  return addr->Unmap();
}

Interface InterfaceFact(const HostInterface& host, const HostCounters& counters,
                        const std::vector<base::Addr>& gateways,
                        const std::function<std::string(const std::string&)>& lookup_neighbor) {
  auto [kind, is_virtual] = ClassifyInterface(host.name, host.flags);
  Interface interface;
  interface.name = host.name;
  interface.index = host.index;
  interface.hardware_addr = FormatHardwareAddr(host.hardware_addr);
  interface.is_up = host.flags.up;
  interface.is_running = host.flags.running;
  interface.is_loopback = host.flags.loopback;
  interface.is_virtual = is_virtual;
  interface.is_internal = host.flags.loopback || is_virtual || kind == kKindTunnel;
  interface.kind = std::move(kind);
  interface.metrics.rx_bytes = counters.rx_bytes;
  interface.metrics.tx_bytes = counters.tx_bytes;
  if (!host.addresses_error) {
    for (const std::string& text : host.addresses) {
      if (base::Result<base::Prefix> prefix = base::ParsePrefix(text); prefix.ok()) {
        interface.addresses.push_back(*prefix);
      }
    }
  }
  for (const base::Addr& gateway : gateways) {
    for (const base::Prefix& prefix : interface.addresses) {
      if (prefix.Contains(gateway)) {
        AddGateway(interface.gateways, gateway,
                   lookup_neighbor ? lookup_neighbor(gateway.String()) : "");
        break;
      }
    }
  }
  return interface;
}

base::Result<std::vector<base::Addr>> DiscoverGatewayAddrs(const HostOps& ops) {
  CV_ASSIGN_OR_RETURN(std::vector<std::vector<std::uint8_t>> raw, ops.discover_gateways());
  std::vector<base::Addr> gateways;
  std::set<base::Addr> seen;
  for (const std::vector<std::uint8_t>& bytes : raw) {
    std::optional<base::Addr> addr = AddrFromIP(bytes);
    if (addr && seen.insert(*addr).second) gateways.push_back(*addr);
  }
  return gateways;
}

bool IsUnderlayInterfaceName(std::string_view name, const std::vector<Interface>& interfaces) {
  if (name.empty()) return false;
  auto found = std::find_if(interfaces.begin(), interfaces.end(),
                            [name](const Interface& interface) { return interface.name == name; });
  if (found == interfaces.end()) return false;
  const Interface& interface = *found;
  return interface.is_running && !interface.is_internal && !interface.is_loopback &&
         !interface.is_virtual && interface.kind != kKindTunnel && interface.kind != kKindBridge &&
         interface.kind != kKindVirtual;
}

base::Result<std::vector<Interface>> CollectInterfaces(const HostOps& ops) {
  CV_ASSIGN_OR_RETURN(std::vector<HostInterface> hosts, ops.list_interfaces());
  std::map<std::string, HostCounters> counters;
  if (auto read = ops.read_counters(); read.ok()) counters = std::move(read).value();
  std::vector<base::Addr> gateways;
  if (auto found = DiscoverGatewayAddrs(ops); found.ok()) gateways = std::move(found).value();
  if (ops.refresh_neighbors) ops.refresh_neighbors();

  std::vector<Interface> interfaces;
  interfaces.reserve(hosts.size());
  for (const HostInterface& host : hosts) {
    auto found = counters.find(host.name);
    interfaces.push_back(InterfaceFact(host,
                                       found == counters.end() ? HostCounters{} : found->second,
                                       gateways, ops.lookup_neighbor));
  }
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const Interface& a, const Interface& b) { return a.name < b.name; });
  return interfaces;
}

GenericProvider::GenericProvider(base::Addr default_route_target, RouteToFunc route_to,
                                 RouteToMultipleFunc route_to_multiple,
                                 std::shared_ptr<const HostOps> ops)
    : default_route_target_(std::move(default_route_target)),
      route_to_(std::move(route_to)),
      route_to_multiple_(std::move(route_to_multiple)),
      ops_(std::move(ops)) {}

base::Result<RouteDecision> GenericProvider::RouteTo(const base::Context& ctx,
                                                     const base::Addr& destination) {
  if (!destination.IsValid()) return base::Error::New("route target is required");
  CV_ASSIGN_OR_RETURN(std::vector<Interface> interfaces, CollectInterfaces(*ops_));
  return RouteToWithInterfaces(ctx, destination, interfaces);
}

RouteResults GenericProvider::RouteToMultiple(const base::Context& ctx,
                                              const std::vector<base::Addr>& destinations) {
  if (destinations.empty()) return {};
  if (route_to_multiple_) return route_to_multiple_(ctx, destinations);
  RouteResults results;
  for (const base::Addr& destination : destinations) {
    base::Result<RouteDecision> decision = RouteTo(ctx, destination);
    results.decisions.push_back(decision.value_or(RouteDecision{}));
    results.errors.push_back(decision.error());
  }
  return results;
}

base::Result<platnet::Snapshot> GenericProvider::Snapshot(const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(std::vector<Interface> interfaces, CollectInterfaces(*ops_));
  platnet::Snapshot snapshot;
  if (base::Result<RouteDecision> route =
          RouteToWithInterfaces(ctx, default_route_target_, interfaces);
      route.ok()) {
    snapshot.os_default_route = std::move(route).value();
    snapshot.os_default_route.is_os_default = true;
  }
  snapshot.interfaces = std::move(interfaces);
  return snapshot;
}

base::Result<base::ChanPtr<platnet::Snapshot>> GenericProvider::Watch(const base::Context&) {
  return base::Error::New("native network notifications are not supported");
}

base::Result<RouteDecision> GenericProvider::RouteToWithInterfaces(
    const base::Context& ctx, const base::Addr& destination,
    const std::vector<Interface>& interfaces) {
  if (route_to_) return route_to_(ctx, destination, interfaces);
  const std::vector<std::uint8_t> bytes = destination.AsSlice();
  CV_ASSIGN_OR_RETURN(HostRoute route, ops_->lookup_route(bytes));
  if (route.interface_name.empty()) {
    return base::Errorf("no route interface for {}", destination);
  }
  if (!IsUnderlayInterfaceName(route.interface_name, interfaces)) {
    return base::Errorf("route to {} uses internal interface {}", destination,
                        route.interface_name);
  }
  RouteDecision decision;
  decision.target = destination;
  decision.interface_name = route.interface_name;
  decision.source_address = AddrFromIP(route.preferred_source).value_or(base::Addr());
  decision.gateway = AddrFromIP(route.gateway).value_or(base::Addr());
  return decision;
}

}  // namespace cv::platnet
