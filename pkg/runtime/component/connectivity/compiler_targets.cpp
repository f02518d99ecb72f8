// The compiler's targets and local networks: the local network scopes set up before the policy
// loop, the local networks each policy touches, and the targets and local network candidates
// assembled from the stored routes.
#include <algorithm>
#include <tuple>

#include "base/strings.h"
#include "pkg/runtime/component/connectivity/compiler.h"
#include "pkg/security/group.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

void SortDistinct(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The distinct source subjects of the routes that start at the local node, by type, then id.
// Many routes share a source, so the subjects are sorted and made distinct as references and
// copied once each.
std::vector<SubjectRef> EligibleSourcesForRoutes(const std::vector<const PolicyRoute*>& routes,
                                                 const std::string& local_node_id) {
  std::vector<const SubjectRef*> found;
  found.reserve(routes.size());
  for (const PolicyRoute* route : routes) {
    if (route->src_node_id == local_node_id) found.push_back(&route->src);
  }
  std::sort(found.begin(), found.end(),
            [](const SubjectRef* a, const SubjectRef* b) { return *a < *b; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const SubjectRef* a, const SubjectRef* b) { return *a == *b; }),
              found.end());
  std::vector<SubjectRef> sources;
  sources.reserve(found.size());
  for (const SubjectRef* source : found) sources.push_back(*source);
  return sources;
}

// The first availability, in order of preference, that some route carries.
model::ConnectivityAvailability BestAvailability(const std::vector<const PolicyRoute*>& routes) {
  for (std::string_view availability :
       {model::kConnectivityAvailabilityAvailable, model::kConnectivityAvailabilityUnavailable,
        model::kConnectivityAvailabilityBlocked, model::kConnectivityAvailabilityUnverified}) {
    for (const PolicyRoute* route : routes) {
      if (route->availability == availability) return std::string(availability);
    }
  }
  return std::string(model::kConnectivityAvailabilityUnverified);
}

// The trimmed text when the record is found and the text is not blank, else the id.
template <class Record>
std::string NameIn(const security::RecordsByID<Record>& index, const std::string& id,
                   std::string Record::*text_of) {
  auto it = index.find(id);
  if (it == index.end() || it->second == nullptr) return id;
  const std::string_view text = base::TrimSpace(it->second->*text_of);
  return text.empty() ? id : std::string(text);
}

}  // namespace

void PolicyCompiler::InitializeLocalNetworkScopes() {
  const security::Node* local = nullptr;
  if (auto it = manifest_.NodesByID.find(local_node_id_); it != manifest_.NodesByID.end()) {
    local = it->second;
  }
  if (local == nullptr && manifest_.ThisNode != nullptr &&
      manifest_.ThisNode->ID == local_node_id_) {
    local = manifest_.ThisNode;
  }
  if (local == nullptr) return;

  // In ascending id order, so that of two networks with one trimmed id the same one always
  // wins, whatever order the node's table holds them in.
  std::vector<const security::Network*> networks;
  for (const auto& [id, network] : local->NetworksByID) {
    if (network != nullptr) networks.push_back(network);
  }
  std::sort(networks.begin(), networks.end(),
            [](const security::Network* a, const security::Network* b) { return a->ID < b->ID; });

  const security::DynamicMembershipGraph* graph = manifest_.DynamicMembershipGraph.get();
  for (const security::Network* network : networks) {
    const std::string id(base::TrimSpace(network->ID));
    if (id.empty()) continue;
    LocalNetworkAccumulator accumulator;
    accumulator.network_id = id;
    if (network->Type) accumulator.network_type = base::TrimSpace(*network->Type);
    local_networks_.insert_or_assign(id, std::move(accumulator));
    AddScopedNetwork(id, id);
    if (graph == nullptr) continue;
    for (const security::EntityRef& entity : graph->ResolveNetworksReachableThrough(network)) {
      const auto* reached = dynamic_cast<const security::Network*>(entity.get());
      if (reached != nullptr) AddScopedNetwork(reached->ID, id);
    }
  }
  for (auto& [id, scope] : network_scopes_) SortDistinct(scope);
}

void PolicyCompiler::AddScopedNetwork(std::string_view network_id,
                                      std::string_view local_network_id) {
  const std::string_view network = base::TrimSpace(network_id);
  const std::string_view local = base::TrimSpace(local_network_id);
  if (network.empty() || local.empty()) return;
  network_scopes_[std::string(network)].emplace_back(local);
}

std::vector<PolicyCompiler::LocalNetworkAccumulator*> PolicyCompiler::LocalNetworksInScopeOf(
    const security::Network* network) {
  std::vector<LocalNetworkAccumulator*> out;
  auto scope = network_scopes_.find(network->ID);
  if (scope == network_scopes_.end()) return out;
  for (const std::string& id : scope->second) {
    auto it = local_networks_.find(id);
    if (it != local_networks_.end()) out.push_back(&it->second);
  }
  return out;
}

// The table is searched once for the routes of one destination. They carry its type and id as
// their destination subject.
void PolicyCompiler::AddTargetRoute(const PolicyRoute* route, const RouteDraft& first) {
  TargetAccumulator*& found = first.parts->destination->target;
  if (found == nullptr) {
    auto [it, inserted] = targets_.try_emplace(first.parts->destination->target_id);
    TargetAccumulator& target = it->second;
    if (inserted) {
      const EntityFacts& destination = *first.parts->dst;
      target.id = it->first;
      target.dst = {std::string(destination.type), std::string(destination.id)};
      target.label = SubjectName(target.dst.type, target.dst.id);
    }
    found = &target;
  }
  found->routes.push_back(route);
}

std::vector<Target> PolicyCompiler::CompiledTargets() {
  // In id order, sorted by reference before the records are built.
  std::vector<TargetAccumulator*> targets;
  targets.reserve(targets_.size());
  for (auto& [id, target] : targets_) targets.push_back(&target);
  std::sort(targets.begin(), targets.end(),
            [](const TargetAccumulator* a, const TargetAccumulator* b) { return a->id < b->id; });
  std::vector<Target> out;
  out.reserve(targets.size());
  for (TargetAccumulator* accumulated : targets) {
    TargetAccumulator& target = *accumulated;
    const std::vector<const PolicyRoute*>& routes = target.routes;
    std::vector<SubjectRef> sources = EligibleSourcesForRoutes(routes, local_node_id_);
    std::map<SubjectRef, std::string> names = EligibleSourceNames(sources);
    std::string network_type = DestinationNetworkType(target.dst.type, target.dst.id);
    out.push_back(Target{
        .id = std::move(target.id),
        .label = std::move(target.label),
        .dst = std::move(target.dst),
        .destination_network_type = std::move(network_type),
        .eligible_sources = std::move(sources),
        .eligible_source_names = std::move(names),
        .availability = BestAvailability(routes),
        .activation = std::string(model::kConnectivityActivationInactive),
        .status_reason = std::nullopt,
    });
  }
  return out;
}

std::vector<model::LocalNetworkCandidate> PolicyCompiler::LocalNetworkCandidates() const {
  std::vector<model::LocalNetworkCandidate> out;
  for (const auto& [id, network] : local_networks_) {
    if (!network.has_policy_effect) continue;
    out.push_back({network.network_id, network.network_type,
                   std::vector<RouteID>(network.route_ids.begin(), network.route_ids.end()),
                   network.has_permanent_local_effect});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.network_id < b.network_id; });
  return out;
}

std::string PolicyCompiler::SubjectName(const std::string& type, const std::string& id) const {
  if (type == security::kEntityTypeNetwork.String()) {
    return NameIn(manifest_.NetworksByID, id, &security::Network::Name);
  }
  if (type == security::kEntityTypeTag.String()) {
    return NameIn(manifest_.TagsByID, id, &security::Tag::Name);
  }
  if (type == security::kEntityTypeNode.String()) {
    return NameIn(manifest_.NodesByID, id, &security::Node::Name);
  }
  if (type == security::kEntityTypeUser.String()) {
    return NameIn(manifest_.UsersByEmail, id, &security::User::Email);
  }
  if (type == security::kEntityTypeZone.String()) {
    return NameIn(manifest_.ZonesByID, id, &security::Zone::Name);
  }
  if (type == security::kEntityTypeGroup.String()) {
    return NameIn(manifest_.GroupsByID, id, &security::Group::Name);
  }
  return id;
}

std::map<SubjectRef, std::string> PolicyCompiler::EligibleSourceNames(
    const std::vector<SubjectRef>& sources) {
  std::map<SubjectRef, std::string> names;
  for (const SubjectRef& source : sources) {
    auto [it, inserted] = source_names_.try_emplace(source);
    if (inserted) it->second = SubjectName(source.type, source.id);
    names.emplace(source, it->second);
  }
  return names;
}

}  // namespace cv::component::connectivity
