#include "pkg/runtime/component/networkinventory/authorization.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "pkg/networkinventory/error.h"

namespace cv::component::networkinventory {
namespace {

using connectivity::ResolvedPolicyRoute;
using connectivity::ResolvedPolicySnapshot;
using connectivity::Target;
namespace inv = cv::networkinventory;

base::Error Refuse(std::string_view code, std::string message) {
  return inv::NewError(std::string(code), false, std::move(message));
}

const Target* FindTargetByID(const ResolvedPolicySnapshot& policy, std::string_view id) {
  auto it = std::find_if(policy.targets.begin(), policy.targets.end(),
                         [&](const Target& t) { return t.id == id; });
  return it == policy.targets.end() ? nullptr : &*it;
}

bool Selected(const ResolvedPolicySnapshot& policy, const Target& target) {
  return std::find(policy.selected_target_ids.begin(), policy.selected_target_ids.end(),
                   target.id) != policy.selected_target_ids.end();
}

bool UsableLocalRoute(const ResolvedPolicySnapshot& policy, const Target& target,
                      const ResolvedPolicyRoute& r) {
  if (r.connectivity_class == "permanent") {
    return r.intent.permanent_route &&
           r.operational_state == connectivity::kRouteOperationalStateReady;
  }
  return r.connectivity_class == "selectable" && Selected(policy, target) &&
         r.intent.local_selection && r.availability == "available" && r.active;
}

std::vector<ResolvedPolicyRoute> AuthorizedSourceRoutes(const ResolvedPolicySnapshot& policy,
                                                        const Target& target,
                                                        std::string_view provider) {
  std::vector<ResolvedPolicyRoute> out;
  for (const ResolvedPolicyRoute& r : policy.routes) {
    if (r.target_id == target.id && r.src_node_id == policy.local_node_id &&
        r.dst_node_id == provider && r.dst == target.dst &&
        r.policy_validity == connectivity::kPolicyValidityValid &&
        UsableLocalRoute(policy, target, r)) {
      out.push_back(r);
    }
  }
  return out;
}

base::Result<std::optional<base::Addr>> AuthorizedNodeAddress(
    const std::vector<ResolvedPolicyRoute>& routes, const ResolvedPolicySnapshot& policy,
    const Target& target) {
  if (target.dst.type != "node") return std::optional<base::Addr>();
  base::Addr address;
  if (target.dst.id == policy.local_node_id) {
    address = policy.local_address;
  } else {
    bool found = false;
    for (const connectivity::ResolvedPeer& peer : policy.peers) {
      if (peer.node_id != target.dst.id) continue;
      const base::Addr a = peer.address.Is4In6() ? peer.address.Unmap() : peer.address;
      if (found && a != address) {
        return Refuse(inv::kErrorCodeForbidden, "node destination has conflicting addresses");
      }
      address = a;
      found = true;
    }
  }
  if (address.Is4In6()) address = address.Unmap();
  if (!address.Is4()) {
    return Refuse(inv::kErrorCodeInventoryUnsupported,
                  "node destination has no verified IPv4 tunnel address");
  }
  for (const base::Prefix& prefix : RoutePrefixes(routes)) {
    if (prefix.Contains(address)) return std::optional<base::Addr>(address);
  }
  return Refuse(inv::kErrorCodeForbidden,
                "node destination address is outside the authorized target");
}

base::Error CheckTargetType(const Target& target, std::string_view node) {
  if (target.dst.type != "net" && target.dst.type != "node") {
    return Refuse(inv::kErrorCodeForbidden, "target type does not support inventory");
  }
  if (target.dst.type == "node" && target.dst.id != node) {
    return Refuse(inv::kErrorCodeForbidden, "node target belongs to another destination");
  }
  return {};
}

base::Result<AuthorizedTarget> Authorized(const ResolvedPolicySnapshot& policy,
                                          const Target& target, std::string src, std::string dst,
                                          std::vector<ResolvedPolicyRoute> routes) {
  base::Result<std::optional<base::Addr>> address = AuthorizedNodeAddress(routes, policy, target);
  if (!address.ok()) return address.error();
  return AuthorizedTarget{.generation = policy.generation,
                          .src_node_id = std::move(src),
                          .dst_node_id = std::move(dst),
                          .target_id = target.id,
                          .destination = target.dst,
                          .destination_name = std::string(base::TrimSpace(target.label)),
                          .node_address = *address,
                          .routes = std::move(routes)};
}

bool UsableSuppressor(const ResolvedPolicyRoute& r) {
  if (r.policy_validity != connectivity::kPolicyValidityValid || r.availability != "available" ||
      !r.active) {
    return false;
  }
  if (r.connectivity_class == "selectable") return r.intent.local_selection;
  return r.connectivity_class == "permanent" && r.intent.permanent_route &&
         r.operational_state == connectivity::kRouteOperationalStateReady;
}

}  // namespace

std::vector<std::string> AuthorizedTarget::DestinationPrefixes() const {
  if (destination.type == "node" && node_address) {
    return {base::PrefixFrom(*node_address, 32).String()};
  }
  return AuthorizedPrefixes(routes);
}

bool AuthorizedTarget::SameTarget(const AuthorizedTarget& other) const {
  return src_node_id == other.src_node_id && dst_node_id == other.dst_node_id &&
         target_id == other.target_id && destination == other.destination &&
         destination_name == other.destination_name && node_address == other.node_address &&
         routes == other.routes;
}

base::Result<AuthorizedTarget> AuthorizeSource(const ResolvedPolicySnapshot& policy,
                                               std::string_view dst_node_id,
                                               std::string_view target_id) {
  const Target* target = FindTargetByID(policy, target_id);
  if (target == nullptr) return Refuse(inv::kErrorCodeTargetNotFound, "target was not found");
  CV_RETURN_IF_ERROR(CheckTargetType(*target, dst_node_id));
  std::string provider(dst_node_id);
  std::vector<ResolvedPolicyRoute> routes = AuthorizedSourceRoutes(policy, *target, provider);
  if (routes.empty() && target->dst.type == "net") {
    if (std::optional<std::string> fallback =
            FallbackInventoryProvider(policy, *target, dst_node_id)) {
      provider = *fallback;
      routes = AuthorizedSourceRoutes(policy, *target, provider);
    }
  }
  if (!routes.empty()) {
    return Authorized(policy, *target, policy.local_node_id, provider, std::move(routes));
  }
  for (const ResolvedPolicyRoute& r : policy.routes) {
    if (r.target_id == target_id && r.dst_node_id != provider) {
      return Refuse(inv::kErrorCodeForbidden, "target belongs to another destination");
    }
  }
  return Refuse(inv::kErrorCodeTargetInactive, "target has no authorized local route");
}

base::Result<AuthorizedTarget> AuthorizeExit(const ResolvedPolicySnapshot& policy,
                                             std::string_view src_node_id,
                                             std::string_view dst_node_id,
                                             std::string_view target_id) {
  if (dst_node_id != policy.local_node_id) {
    return Refuse(inv::kErrorCodeForbidden, "request was sent to the wrong destination");
  }
  const Target* target = FindTargetByID(policy, target_id);
  if (target == nullptr) return Refuse(inv::kErrorCodeTargetNotFound, "target was not found");
  CV_RETURN_IF_ERROR(CheckTargetType(*target, dst_node_id));
  std::vector<ResolvedPolicyRoute> routes;
  for (const ResolvedPolicyRoute& r : policy.routes) {
    if (r.target_id != target->id || r.src_node_id != src_node_id || r.dst_node_id != dst_node_id ||
        r.dst != target->dst || r.policy_validity != connectivity::kPolicyValidityValid) {
      continue;
    }
    const bool permanent = r.connectivity_class == "permanent" && r.intent.permanent_route &&
                           r.operational_state == connectivity::kRouteOperationalStateReady;
    const bool requested = r.connectivity_class == "selectable" && r.intent.remote_request;
    if (permanent || requested) routes.push_back(r);
  }
  if (routes.empty()) {
    return Refuse(inv::kErrorCodeTargetInactive, "target has no authorized exit route");
  }
  return Authorized(policy, *target, std::string(src_node_id), std::string(dst_node_id),
                    std::move(routes));
}

std::optional<std::string> FallbackInventoryProvider(const ResolvedPolicySnapshot& policy,
                                                     const Target& target,
                                                     std::string_view dst_node_id) {
  std::vector<const ResolvedPolicyRoute*> candidates;
  for (const ResolvedPolicyRoute& r : policy.routes) {
    if (r.target_id == target.id && r.src_node_id == policy.local_node_id &&
        r.dst_node_id == dst_node_id &&
        (r.connectivity_class == "permanent" ||
         (r.connectivity_class == "selectable" && Selected(policy, target)))) {
      candidates.push_back(&r);
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::set<std::string> providers;
  for (const ResolvedPolicyRoute* c : candidates) {
    if (c->dst != target.dst || c->policy_validity != connectivity::kPolicyValidityValid ||
        c->availability != "available") {
      return std::nullopt;
    }
    if (c->connectivity_class == "permanent" && !c->intent.permanent_route) return std::nullopt;
    if (c->suppression_cause != connectivity::kRouteSuppressionCausePreferredPeer &&
        c->suppression_cause != connectivity::kRouteSuppressionCauseFallbackElection) {
      return std::nullopt;
    }
    if (c->suppressed_by_route_ids.empty()) return std::nullopt;
    for (const connectivity::RouteID& id : c->suppressed_by_route_ids) {
      const ResolvedPolicyRoute* by = nullptr;
      int count = 0;
      for (const ResolvedPolicyRoute& r : policy.routes) {
        if (r.id == id) {
          by = &r;
          ++count;
        }
      }
      if (count != 1) return std::nullopt;
      if (by->target_id != target.id || by->src_node_id != policy.local_node_id ||
          by->dst != target.dst || by->connectivity_class != c->connectivity_class ||
          by->dst_node_id.empty() || by->dst_node_id == dst_node_id || !UsableSuppressor(*by)) {
        return std::nullopt;
      }
      providers.insert(by->dst_node_id);
    }
  }
  if (providers.size() != 1) return std::nullopt;
  return *providers.begin();
}

std::vector<base::Prefix> RoutePrefixes(const std::vector<ResolvedPolicyRoute>& routes) {
  std::vector<base::Prefix> out;
  for (const ResolvedPolicyRoute& r : routes) {
    for (const base::Prefix& p : r.dst_prefixes) {
      if (p.IsValid() && p.Addr().Is4()) out.push_back(p.Masked());
    }
  }
  return out;
}

std::vector<std::string> AuthorizedPrefixes(const std::vector<ResolvedPolicyRoute>& routes) {
  std::set<std::string> texts;
  for (const base::Prefix& p : RoutePrefixes(routes)) texts.insert(p.String());
  return {texts.begin(), texts.end()};
}

bool DeviceAddressAllowed(std::string_view address, const std::vector<ResolvedPolicyRoute>* routes,
                          const std::vector<base::Prefix>& prefixes) {
  if (routes == nullptr) return true;
  base::Result<base::Addr> addr = base::ParseAddr(address);
  if (!addr.ok()) return false;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const base::Prefix& p) { return p.Contains(*addr); });
}

bool ServiceAllowed(const std::vector<ResolvedPolicyRoute>& routes, const base::Addr& address,
                    std::uint16_t port) {
  for (const ResolvedPolicyRoute& r : routes) {
    const bool applies = std::any_of(r.dst_prefixes.begin(), r.dst_prefixes.end(),
                                     [&](const base::Prefix& p) { return p.Contains(address); });
    if (!applies) continue;
    const std::string protocol = base::ToLower(r.traffic_selector.protocol);
    if (!protocol.empty() && protocol != "tcp") continue;
    const auto& ranges = r.traffic_selector.destination_ports;
    if (!ranges.empty()) {
      for (const connectivity::PortRange& range : ranges) {
        const std::uint16_t end = range.end == 0 ? range.start : range.end;
        if (range.start <= port && port <= end) return true;
      }
      continue;
    }
    if (r.dst_services.empty()) return true;
    for (const connectivity::PolicyRouteService& s : r.dst_services) {
      if (s.port == port && base::ToLower(s.protocol) != "udp") return true;
    }
  }
  return false;
}

}  // namespace cv::component::networkinventory
