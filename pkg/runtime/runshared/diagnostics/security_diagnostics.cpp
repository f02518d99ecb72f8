#include "pkg/runtime/runshared/diagnostics/security_diagnostics.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/runshared/records/node_connectivity.h"
#include "pkg/security/manifest.h"
#include "pkg/security/policy.h"

namespace cv::runshared {
namespace {

namespace cn = connectivity;

std::optional<base::Time> TimeOf(const security::PolicyDate& time) {
  if (!time) return std::nullopt;
  return time->Time();
}

// Type and id trimmed, joined by ":" when both are present.
std::string SubjectText(const cn::SubjectRef& subject) {
  const std::string_view type = base::TrimSpace(subject.type);
  const std::string_view id = base::TrimSpace(subject.id);
  if (type.empty()) return std::string(id);
  if (id.empty()) return std::string(type);
  return std::string(type) + ":" + std::string(id);
}

std::string EntityName(const SecurityDiagnosticsService* security, const std::string& type,
                       const std::string& id) {
  if (security == nullptr || base::TrimSpace(id).empty()) return "";
  const std::string word(base::TrimSpace(type));
  return std::string(base::TrimSpace(security->GetSecurityEntityName(word, id)));
}

int DirectionRank(std::string_view direction) {
  if (direction == cn::kRouteDirectionOutbound) return 0;
  if (direction == cn::kRouteDirectionInbound) return 1;
  if (direction == cn::kRouteDirectionLocal) return 2;
  return 3;
}

std::vector<SecurityRouteService> ServicesOf(const std::vector<cn::PolicyRouteService>& services) {
  std::vector<SecurityRouteService> out;
  out.reserve(services.size());
  for (const cn::PolicyRouteService& s : services) out.push_back({s.id, s.protocol, s.port});
  return out;
}

std::vector<std::string> PrefixTexts(const std::vector<base::Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const base::Prefix& p : prefixes) out.push_back(p.String());
  return out;
}

std::vector<SecurityRoutePolicyRef> PolicyRefsOf(const std::vector<cn::PolicyReference>& refs) {
  std::vector<SecurityRoutePolicyRef> out;
  out.reserve(refs.size());
  for (const cn::PolicyReference& r : refs) out.push_back({r.manifest_index, r.id, r.summary});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.index, a.id, a.summary) < std::tie(b.index, b.id, b.summary);
  });
  return out;
}

std::string TargetLabel(const cn::ResolvedPolicySnapshot& snapshot, const std::string& id) {
  if (id.empty()) return "";
  for (const cn::Target& target : snapshot.targets) {
    if (target.id == id) return target.label;
  }
  return "";
}

SecurityRoute RouteOf(const cn::ResolvedPolicySnapshot& snapshot, const cn::PolicyRoute& route,
                      const SecurityDiagnosticsService* security) {
  SecurityRoute out;
  out.id = route.id;
  out.direction = snapshot.RouteDirection(route);
  out.source_node_id = route.src_node_id;
  out.destination_node_id = route.dst_node_id;
  out.source_node_name = EntityName(security, "node", route.src_node_id);
  out.destination_node_name = EntityName(security, "node", route.dst_node_id);
  out.source = SubjectText(route.src);
  out.destination = SubjectText(route.dst);
  out.source_name = EntityName(security, route.src.type, route.src.id);
  out.destination_name = EntityName(security, route.dst.type, route.dst.id);
  out.source_services = ServicesOf(route.src_services);
  out.destination_services = ServicesOf(route.dst_services);
  out.source_prefixes = PrefixTexts(route.src_prefixes);
  out.destination_prefixes = PrefixTexts(route.dst_prefixes);
  out.packet_source_prefixes = PrefixTexts(route.packet_src_prefixes);
  out.packet_destination_prefixes = PrefixTexts(route.packet_dst_prefixes);
  out.source_network_mode = route.source_network_mode;
  out.traffic_selector = ExportTrafficSelector(route.traffic_selector);
  out.connectivity_class = route.connectivity_class;
  out.target_id = route.target_id;
  out.target_name = TargetLabel(snapshot, route.target_id);
  out.status = route.EffectiveStatus();
  out.availability = route.availability;
  out.activation = route.active && route.availability == cn::kConnectivityAvailabilityAvailable
                       ? cn::kConnectivityActivationActive
                       : cn::kConnectivityActivationInactive;
  out.policy_refs = PolicyRefsOf(route.policies);
  return out;
}

}  // namespace

SecurityPoliciesSnapshot BuildSecurityPoliciesSnapshot(const security::Manifest* manifest) {
  SecurityPoliciesSnapshot out;
  if (manifest == nullptr) return out;
  std::vector<SecurityPolicy>& policies = out.policies.emplace();
  policies.reserve(manifest->policies().size());
  std::unordered_set<const security::Policy*> active_set;
  for (const security::PolicyRef& p : manifest->active_policies()) active_set.insert(p.get());
  for (std::size_t i = 0; i < manifest->policies().size(); ++i) {
    const security::PolicyRef& policy = manifest->policies()[i];
    if (!policy) continue;
    const bool active = active_set.contains(policy.get());
    policies.push_back(SecurityPolicy{
        .index = static_cast<std::int64_t>(i),
        .id = policy->id,
        .status = std::string(active ? kSecurityPolicyStatusActive : kSecurityPolicyStatusInactive),
        .source = policy->src.String(),
        .destination = policy->dst.String(),
        .source_network_mode = policy->source_network_mode,
        .connectivity_class =
            std::string(security::NormalizedConnectivityClass(policy->connectivity_class)),
        .bidirectional = policy->is_bidirectional,
        .enabled = policy->is_enabled,
        .valid_from = TimeOf(policy->valid_from_date),
        .valid_until = TimeOf(policy->valid_until_date),
    });
  }
  return out;
}

SecurityRoutesSnapshot BuildSecurityRoutesSnapshot(const cn::ResolvedPolicySnapshot& snapshot,
                                                   const SecurityDiagnosticsService* security) {
  SecurityRoutesSnapshot out;
  out.generation = snapshot.generation;
  out.routes.reserve(snapshot.routes.size());
  for (const cn::ResolvedPolicyRoute& route : snapshot.routes) {
    out.routes.push_back(RouteOf(snapshot, route, security));
  }
  std::stable_sort(out.routes.begin(), out.routes.end(), [](const auto& a, const auto& b) {
    const int ra = DirectionRank(a.direction);
    const int rb = DirectionRank(b.direction);
    return ra != rb ? ra < rb : a.id < b.id;
  });
  for (std::size_t i = 0; i < out.routes.size(); ++i) {
    out.routes[i].index = static_cast<std::int64_t>(i);
  }
  return out;
}

}  // namespace cv::runshared
