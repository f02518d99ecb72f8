// The generic provider: interface facts from the host's interface list, counters, default
// gateways and neighbour table, and route lookups through a given OS lookup (or the host's own
// route lookup when none is given). It has no change notifications of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/platnet/host_ops.h"
#include "pkg/platform/platnet/provider.h"

namespace cv::platnet {

// (kind, virtual) by the lower-cased name and the loopback flag.
std::pair<InterfaceKind, bool> ClassifyInterface(std::string_view name,
                                                 const HostInterfaceFlags& flags);

// Lower-case hexadecimal pairs joined by ":"; empty for no bytes.
std::string FormatHardwareAddr(std::span<const std::uint8_t> bytes);

// 4 bytes give IPv4, 16 bytes IPv6 (IPv4-mapped as IPv4); any other length nothing.
std::optional<base::Addr> AddrFromIP(std::span<const std::uint8_t> bytes);

// The host interface as an Interface: counters as given, rates zero, and each gateway attached
// (with its neighbour-table link-layer address) when one of the interface's prefixes holds it.
Interface InterfaceFact(const HostInterface& host, const HostCounters& counters,
                        const std::vector<base::Addr>& gateways,
                        const std::function<std::string(const std::string&)>& lookup_neighbor);

// The host's default gateways, each once, in first-seen order.
base::Result<std::vector<base::Addr>> DiscoverGatewayAddrs(const HostOps& ops);

// Whether name is the Name of a running interface that is neither internal, loopback nor
// virtual and not of a tunnel, bridge or virtual kind (the first interface of that name counts).
bool IsUnderlayInterfaceName(std::string_view name, const std::vector<Interface>& interfaces);

// The interface list of a snapshot, sorted by Name; fails only when the interfaces cannot be
// listed (counters, gateways and neighbours are best effort).
base::Result<std::vector<Interface>> CollectInterfaces(const HostOps& ops);

class GenericProvider : public Provider {
 public:
  using RouteToFunc = std::function<base::Result<RouteDecision>(
      const base::Context&, const base::Addr&, const std::vector<Interface>&)>;
  using RouteToMultipleFunc =
      std::function<RouteResults(const base::Context&, const std::vector<base::Addr>&)>;

  // route_to and route_to_multiple may be empty: the host's own lookup (one destination at a
  // time) answers then.
  GenericProvider(base::Addr default_route_target, RouteToFunc route_to,
                  RouteToMultipleFunc route_to_multiple, std::shared_ptr<const HostOps> ops);

  base::Result<RouteDecision> RouteTo(const base::Context& ctx,
                                      const base::Addr& destination) override;
  RouteResults RouteToMultiple(const base::Context& ctx,
                               const std::vector<base::Addr>& destinations) override;
  base::Result<platnet::Snapshot> Snapshot(const base::Context& ctx) override;
  // "native network notifications are not supported".
  base::Result<base::ChanPtr<platnet::Snapshot>> Watch(const base::Context& ctx) override;

 protected:
  const HostOps& ops() const { return *ops_; }

 private:
  base::Result<RouteDecision> RouteToWithInterfaces(const base::Context& ctx,
                                                    const base::Addr& destination,
                                                    const std::vector<Interface>& interfaces);

  const base::Addr default_route_target_;
  const RouteToFunc route_to_;
  const RouteToMultipleFunc route_to_multiple_;
  const std::shared_ptr<const HostOps> ops_;
};

}  // namespace cv::platnet
