// Which wanted routes may not be active together: permanent routes over an identical
// destination prefix, selected routes of different targets over overlapping ones.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

using BlockedRoutes = std::unordered_map<RouteID, std::vector<RouteID>>;

std::vector<base::Prefix> NetworkForms(const std::vector<base::Prefix>& prefixes) {
  std::vector<base::Prefix> out;
  for (const base::Prefix& p : prefixes) {
    if (p.IsValid()) out.push_back(p.Masked());
  }
  return out;
}

bool PrefixSetsSharePrefix(const std::vector<base::Prefix>& a, const std::vector<base::Prefix>& b) {
  const std::vector<base::Prefix> na = NetworkForms(a);
  const std::vector<base::Prefix> nb = NetworkForms(b);
  for (const base::Prefix& p : na) {
    if (std::find(nb.begin(), nb.end(), p) != nb.end()) return true;
  }
  return false;
}

bool PrefixSetsOverlap(const std::vector<base::Prefix>& a, const std::vector<base::Prefix>& b) {
  const std::vector<base::Prefix> nb = NetworkForms(b);
  for (const base::Prefix& p : NetworkForms(a)) {
    for (const base::Prefix& q : nb) {
      if (p.Addr().Is4() != q.Addr().Is4()) continue;
      if (p.Contains(q.Addr()) || q.Contains(p.Addr())) return true;
    }
  }
  return false;
}

void AddBlockedBy(BlockedRoutes& blocked, const RouteID& route_id, const RouteID& blocker) {
  std::vector<RouteID>& list = blocked[route_id];
  if (std::find(list.begin(), list.end(), blocker) != list.end()) return;
  list.push_back(blocker);
  std::sort(list.begin(), list.end());
}

}  // namespace

bool EffectiveBuilder::ConflictEligibleRoutes(const RouteID& a, const RouteID& b) const {
  if (a == b) return false;
  auto ia = routes_by_id.find(a);
  auto ib = routes_by_id.find(b);
  if (ia == routes_by_id.end() || ib == routes_by_id.end()) return false;
  const PolicyRoute& ra = policy.routes[ia->second];
  const PolicyRoute& rb = policy.routes[ib->second];
  if (ra.src_node_id != local_node_id || rb.src_node_id != local_node_id) return false;
  const std::string& hop_a = NextHopNode(ra);
  const std::string& hop_b = NextHopNode(rb);
  if (hop_a.empty() || hop_b.empty() || hop_a == hop_b) return false;
  return FallbackKeyAt(ia->second) != FallbackKeyAt(ib->second);
}

bool EffectiveBuilder::RoutesConflict(const RouteID& a, const RouteID& b) const {
  return ConflictEligibleRoutes(a, b) &&
         PrefixSetsSharePrefix(RouteByID(a)->dst_prefixes, RouteByID(b)->dst_prefixes);
}

bool EffectiveBuilder::SelectableRoutesConflict(const RouteID& a, const RouteID& b) const {
  if (!ConflictEligibleRoutes(a, b)) return false;
  const PolicyRoute& ra = *RouteByID(a);
  const PolicyRoute& rb = *RouteByID(b);
  return ra.connectivity_class == model::kConnectivityClassSelectable &&
         rb.connectivity_class == model::kConnectivityClassSelectable && !ra.target_id.empty() &&
         !rb.target_id.empty() && ra.target_id != rb.target_id &&
         PrefixSetsOverlap(ra.dst_prefixes, rb.dst_prefixes);
}

BlockedRoutes EffectiveBuilder::ResolveConflicts(std::span<const RouteIntentEntry> selected) const {
  BlockedRoutes blocked;
  std::vector<const RouteIntentEntry*> permanent;
  std::vector<RouteIntentEntry> others;
  for (const RouteIntentEntry& intent : selected) {
    if (intent.kind == kRouteIntentKindPermanent) {
      permanent.push_back(&intent);
    } else {
      others.push_back(intent);
    }
  }
  for (std::size_t i = 0; i < permanent.size(); ++i) {
    for (std::size_t j = i + 1; j < permanent.size(); ++j) {
      const RouteID& a = permanent[i]->route_id;
      const RouteID& b = permanent[j]->route_id;
      if (!RoutesConflict(a, b)) continue;
      AddBlockedBy(blocked, a, b);
      AddBlockedBy(blocked, b, a);
    }
  }
  std::vector<const RouteID*> active_permanent;
  for (const RouteIntentEntry* p : permanent) {
    if (!blocked.contains(p->route_id)) active_permanent.push_back(&p->route_id);
  }
  for (const RouteIntentEntry& o : others) {
    for (const RouteID* p : active_permanent) {
      if (RoutesConflict(o.route_id, *p)) AddBlockedBy(blocked, o.route_id, *p);
    }
  }
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return CompareRouteIntents(a, b) < 0; });
  std::vector<const RouteIntentEntry*> accepted;
  for (const RouteIntentEntry& o : others) {
    if (blocked.contains(o.route_id)) continue;
    std::erase_if(accepted, [&](const RouteIntentEntry* a) {
      if (!SelectableRoutesConflict(o.route_id, a->route_id)) return false;
      AddBlockedBy(blocked, a->route_id, o.route_id);
      return true;
    });
    accepted.push_back(&o);
  }
  return blocked;
}

}  // namespace cv::component::connectivity
