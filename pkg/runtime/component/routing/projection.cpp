#include "pkg/runtime/component/routing/projection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/netip.h"
#include "base/strings.h"

namespace cv::component::routing {
namespace {

using connectivity::ResolvedPeer;
using connectivity::ResolvedPolicyRoute;
using connectivity::ResolvedPolicySnapshot;

std::string PrefixList(const std::vector<base::Prefix>& prefixes) {
  return fmt::format("[{}]", fmt::join(prefixes, " "));
}

// Why the route failed its first check, and the warning that goes with it; empty when it passed.
struct Rejection {
  std::string_view reason;
  std::string warning;
};

void LogRejection(const logging::Logger& log, std::string_view reason,
                  const std::optional<ResolvedPeer>& peer, const ResolvedPolicySnapshot& snapshot,
                  const ResolvedPolicyRoute& route) {
  log.Tracef(
      "Routing projection rejected route: generation={} route={} reason={} direction={} "
      "src_node={} dst_node={} dst_type={} dst_id={} prefixes={} next_hop_peer={} "
      "next_hop_address={} tunnel_configured={} link_state={}",
      snapshot.generation, route.id, reason, snapshot.RouteDirection(route),
      base::Quote(route.src_node_id), base::Quote(route.dst_node_id), base::Quote(route.dst.type),
      base::Quote(route.dst.id), PrefixList(route.dst_prefixes),
      base::Quote(route.next_hop_peer_id), base::Quote(peer ? peer->address.String() : ""),
      peer ? peer->tunnel_configured : false,
      peer ? peer->link_state : std::string(connectivity::kPeerLinkStateUnknown));
}

void LogNotOperational(const logging::Logger& log, const ResolvedPolicySnapshot& snapshot,
                       const ResolvedPolicyRoute& route) {
  const connectivity::ConnectivityStatusReason reason =
      route.status_reason.value_or(connectivity::ConnectivityStatusReason{});
  log.Tracef(
      "Routing projection rejected route: generation={} route={} reason=not-operational "
      "direction={} src_node={} dst_node={} dst_type={} dst_id={} prefixes={} next_hop_peer={} "
      "validity={} operational_state={} status_code={} status_message={}",
      snapshot.generation, route.id, snapshot.RouteDirection(route), base::Quote(route.src_node_id),
      base::Quote(route.dst_node_id), base::Quote(route.dst.type), base::Quote(route.dst.id),
      PrefixList(route.dst_prefixes), base::Quote(route.next_hop_peer_id), route.policy_validity,
      route.operational_state, base::Quote(reason.code), base::Quote(reason.message));
}

// The checks that need no peer, in order.
std::optional<std::string_view> CheckRoute(const ResolvedPolicySnapshot& snapshot,
                                           const ResolvedPolicyRoute& route) {
  if (!snapshot.IsSourceSide(route)) return "not-source-side";
  if (route.dst.type != "net") return "destination-is-not-network";
  if (route.next_hop_peer_id.empty()) return "next-hop-peer-is-empty";
  if (route.next_hop_peer_id == snapshot.local_node_id) return "next-hop-is-local-node";
  return std::nullopt;
}

// The checks of the peer found and of the prefixes, in order.
std::optional<Rejection> CheckPeer(const ResolvedPeer& peer, const ResolvedPolicyRoute& route) {
  const std::string prefix = fmt::format(
      "Skipping operational route {} with unusable next-hop "
      "peer {}",
      route.id, route.next_hop_peer_id);
  if (!peer.address.IsValid()) {
    return Rejection{"next-hop-address-is-invalid", prefix + ": address is invalid"};
  }
  if (!peer.tunnel_configured) {
    return Rejection{"next-hop-tunnel-is-not-configured", prefix + ": tunnel is not configured"};
  }
  if (peer.link_state != connectivity::kPeerLinkStateUp) {
    return Rejection{"next-hop-link-is-not-up", prefix + ": link state is " + peer.link_state};
  }
  if (!peer.IsUsable()) return Rejection{"next-hop-peer-is-unusable", prefix};
  if (route.dst_prefixes.empty()) return Rejection{"destination-prefixes-are-empty", ""};
  return std::nullopt;
}

// Leaves out every route to a destination (masked, as the route manager compares them) that
// has more than one next hop; the route manager would refuse the whole list for it.
std::vector<platrt::IncludedRoute> DropConflictingNextHops(
    const logging::Logger& log, std::vector<platrt::IncludedRoute> routes) {
  std::map<base::Prefix, base::Addr> first_hops;
  std::set<base::Prefix> conflicting;
  for (const platrt::IncludedRoute& route : routes) {
    const base::Prefix destination = route.destination.Masked();
    const base::Addr next_hop = route.next_hop.Unmap();
    auto [it, inserted] = first_hops.emplace(destination, next_hop);
    if (inserted || it->second == next_hop || !conflicting.insert(destination).second) continue;
    log.Warnf("Skipping included route {} with conflicting next hops: {} and {}", destination,
              it->second, next_hop);
  }
  std::erase_if(routes, [&](const platrt::IncludedRoute& route) {
    return conflicting.count(route.destination.Masked()) != 0;
  });
  return routes;
}

}  // namespace

std::vector<platrt::IncludedRoute> NormalizeIncludedRoutesForProjection(
    std::vector<platrt::IncludedRoute> routes) {
  std::sort(routes.begin(), routes.end(),
            [](const platrt::IncludedRoute& a, const platrt::IncludedRoute& b) {
              if (int c = a.destination.Addr().Compare(b.destination.Addr()); c != 0) return c < 0;
              if (a.destination.Bits() != b.destination.Bits()) {
                return a.destination.Bits() < b.destination.Bits();
              }
              return a.next_hop.Compare(b.next_hop) < 0;
            });
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  return routes;
}

std::vector<platrt::IncludedRoute> BuildPlatformIncludedRoutesFromSnapshot(
    const logging::Logger& log, const ResolvedPolicySnapshot& snapshot) {
  const std::vector<ResolvedPolicyRoute> desired = snapshot.DesiredRoutes();
  const std::vector<ResolvedPolicyRoute> operational = snapshot.OperationalRoutes();
  for (const ResolvedPolicyRoute& route : desired) {
    if (!route.IsOperational()) LogNotOperational(log, snapshot, route);
  }

  std::vector<platrt::IncludedRoute> routes;
  for (const ResolvedPolicyRoute& route : operational) {
    if (std::optional<std::string_view> reason = CheckRoute(snapshot, route)) {
      LogRejection(log, *reason, std::nullopt, snapshot, route);
      continue;
    }
    const std::optional<ResolvedPeer> peer = snapshot.PeerByID(route.next_hop_peer_id);
    if (!peer) {
      LogRejection(log, "next-hop-peer-is-missing", std::nullopt, snapshot, route);
      log.Warnf("Skipping operational route {} with missing next-hop peer {}", route.id,
                route.next_hop_peer_id);
      continue;
    }
    if (std::optional<Rejection> rejection = CheckPeer(*peer, route)) {
      LogRejection(log, rejection->reason, peer, snapshot, route);
      if (!rejection->warning.empty()) log.Warn(rejection->warning);
      continue;
    }
    log.Tracef(
        "Routing projection accepted route: generation={} route={} direction={} src_node={} "
        "dst_node={} dst_type={} dst_id={} prefixes={} next_hop_peer={} next_hop_address={} "
        "tunnel_configured={} link_state={}",
        snapshot.generation, route.id, snapshot.RouteDirection(route),
        base::Quote(route.src_node_id), base::Quote(route.dst_node_id), base::Quote(route.dst.type),
        base::Quote(route.dst.id), PrefixList(route.dst_prefixes),
        base::Quote(route.next_hop_peer_id), peer->address, peer->tunnel_configured,
        peer->link_state);
    for (const base::Prefix& prefix : route.dst_prefixes) {
      routes.push_back({prefix, peer->address});
    }
  }

  routes = DropConflictingNextHops(log, NormalizeIncludedRoutesForProjection(std::move(routes)));
  log.Tracef(
      "Routing projection summary: generation={} policy_routes={} desired_routes={} "
      "operational_routes={} included_routes={}",
      snapshot.generation, snapshot.routes.size(), desired.size(), operational.size(),
      routes.size());
  if (!operational.empty() && routes.empty()) {
    log.Debugf(
        "Routing projection produced no included routes: generation={} operational_routes={}; "
        "see trace-level routing projection rejection logs",
        snapshot.generation, operational.size());
  }
  return routes;
}

void LogIncludedRoutes(const logging::Logger& log, logging::Level level, std::string_view title,
                       const std::vector<platrt::IncludedRoute>& routes) {
  if (routes.empty()) {
    log.Logf(level, "{}: <empty>", title);
    return;
  }
  log.Logf(level, "{}:", title);
  for (const platrt::IncludedRoute& route : routes) {
    log.Logf(level, "  {} -> {}", route.destination, route.next_hop);
  }
}

}  // namespace cv::component::routing
