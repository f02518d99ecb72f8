#include "pkg/runtime/component/dns/inventory_domain.h"

#include <algorithm>

#include "base/strings.h"

namespace cv::component::dns {
namespace {

bool ValidInventoryLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NormalizeNetworkInventoryDomain(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty() || t.size() > 253) return std::nullopt;
  std::string domain = base::ToLower(t);
  std::string_view rest = domain;
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (!ValidInventoryLabel(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return domain;
}

std::optional<RouteInventoryView> NetworkInventoryViewForRoute(
    std::string_view local_node_id, const connectivity::ResolvedPolicyRoute& route) {
  std::optional<std::string> domain =
      NormalizeNetworkInventoryDomain(route.destination_network_name);
  if (!domain) return std::nullopt;
  const connectivity::RouteIntent& intent = route.intent;
  if (route.policy_validity != connectivity::kPolicyValidityValid || !intent.Any() ||
      route.operational_state != connectivity::kRouteOperationalStateReady ||
      route.src_node_id != local_node_id) {
    return std::nullopt;
  }
  const std::string_view dst_node = base::TrimSpace(route.dst_node_id);
  if (dst_node.empty() || route.dst_node_id == local_node_id) return std::nullopt;
  if (route.dst.type != "net" || base::TrimSpace(route.dst.id).empty()) return std::nullopt;
  if (route.target_id.empty()) return std::nullopt;
  const bool permanent = route.connectivity_class == connectivity::kConnectivityClassPermanent &&
                         intent.permanent_route;
  const bool selectable = route.connectivity_class == connectivity::kConnectivityClassSelectable &&
                          intent.local_selection;
  if (!permanent && !selectable) return std::nullopt;
  return RouteInventoryView{route.dst_node_id, route.target_id, std::move(*domain)};
}

std::vector<NetworkInventoryDomainIndexEntry> NetworkInventoryDomainIndex(
    const std::map<std::string, std::string>& domain_of_network) {
  std::map<std::string, std::vector<std::string>> by_domain;
  for (const auto& [network_id, domain] : domain_of_network) {
    by_domain[domain].push_back(network_id);  // the map gives the ids ascending
  }
  std::vector<NetworkInventoryDomainIndexEntry> index;
  for (auto& [domain, ids] : by_domain) index.push_back({domain, std::move(ids)});
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) {
    if (a.domain.size() != b.domain.size()) return a.domain.size() > b.domain.size();
    return a.domain < b.domain;
  });
  return index;
}

}  // namespace cv::component::dns
