// The compiler's targets and local networks: the local network scopes set up before the policy
// loop, the local networks each policy touches, and the targets and local network candidates
// assembled from the stored routes.
#include <algorithm>
#include <array>
#include <utility>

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

// The availabilities in order of preference: a target carries the first that one of its routes
// carries.
constexpr std::array<std::string_view, 4> kAvailabilityPreference = {
    model::kConnectivityAvailabilityAvailable, model::kConnectivityAvailabilityUnavailable,
    model::kConnectivityAvailabilityBlocked, model::kConnectivityAvailabilityUnverified};

std::size_t AvailabilityRank(std::string_view availability) {
  return static_cast<std::size_t>(
      std::find(kAvailabilityPreference.begin(), kAvailabilityPreference.end(), availability) -
      kAvailabilityPreference.begin());
}

// The trimmed text when the record is found and the text is not blank, else the id.
template <class Record>
std::string NameIn(const security::RecordsByID<Record>& index, std::string_view id,
                   std::string Record::*text_of) {
  auto it = index.find(id);
  if (it == index.end() || it->second == nullptr) return std::string(id);
  const std::string_view text = base::TrimSpace(it->second->*text_of);
  return std::string(text.empty() ? id : text);
}

}  // namespace

void PolicyCompiler::InitializeLocalNetworkScopes() {
  const security::Node* local = nullptr;
  if (auto it = manifest_.nodes_by_id().find(local_node_id_); it != manifest_.nodes_by_id().end()) {
    local = it->second;
  }
  if (local == nullptr && manifest_.this_node() != nullptr &&
      manifest_.this_node()->id == local_node_id_) {
    local = manifest_.this_node();
  }
  if (local == nullptr) return;

  // In ascending id order, so that of two networks with one trimmed id the same one always
  // wins, whatever order the node's table holds them in.
  std::vector<const security::Network*> networks;
  for (const auto& [id, network] : local->networks_by_id) {
    if (network != nullptr) networks.push_back(network);
  }
  std::sort(networks.begin(), networks.end(),
            [](const security::Network* a, const security::Network* b) { return a->id < b->id; });

  const security::DynamicMembershipGraph* graph = manifest_.dynamic_membership_graph().get();
  for (const security::Network* network : networks) {
    const std::string id(base::TrimSpace(network->id));
    if (id.empty()) continue;
    LocalNetworkAccumulator accumulator;
    accumulator.network_id = id;
    if (network->type) accumulator.network_type = base::TrimSpace(*network->type);
    local_networks_.insert_or_assign(id, std::move(accumulator));
    AddScopedNetwork(id, id);
    if (graph == nullptr) continue;
    for (const security::EntityRef& entity : graph->ResolveNetworksReachableThrough(network)) {
      const auto* reached = dynamic_cast<const security::Network*>(entity.get());
      if (reached != nullptr) AddScopedNetwork(reached->id, id);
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
  auto scope = network_scopes_.find(network->id);
  if (scope == network_scopes_.end()) return out;
  for (const std::string& id : scope->second) {
    auto it = local_networks_.find(id);
    if (it != local_networks_.end()) out.push_back(&it->second);
  }
  return out;
}

// The table holds one target per distinct id, in id order, before the routes meet it.
void PolicyCompiler::MakeTargets() {
  // Each destination beside its id, so that the sort reads only the ids' text.
  std::vector<std::pair<std::string_view, DestinationFacts*>> destinations;
  destinations.reserve(destinations_.size());
  for (EntityFacts* destination : destinations_) {
    const TargetID& id = destination->destination->target_id;
    if (!id.empty()) destinations.emplace_back(id, &*destination->destination);
  }
  std::sort(destinations.begin(), destinations.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  targets_.reserve(destinations.size());  // in place while the facts point to them
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    if (i == 0 || destinations[i].first != destinations[i - 1].first) targets_.emplace_back();
    destinations[i].second->target = &targets_.back();
  }
}

// The routes come in id order, and a route's source is its first draft's.
void PolicyCompiler::AddTargetRoute(const PolicyRoute* route, const RouteDraft& first) {
  TargetAccumulator& target = *first.parts->destination->target;
  if (target.dst == nullptr) {
    target.dst = first.parts->dst;
    target.destination = first.parts->destination;
  }
  const EntityFacts* source = first.parts->src;
  if (*first.src_node_id == local_node_id_ && target.last_source != source) {
    target.sources.push_back({std::string(source->type), std::string(source->id)});
    target.last_source = source;
  }
  target.availability = std::min(target.availability, AvailabilityRank(route->availability));
}

std::vector<Target> PolicyCompiler::CompiledTargets() {
  std::vector<Target> out;
  out.reserve(targets_.size());
  for (TargetAccumulator& target : targets_) {
    if (target.dst == nullptr) continue;
    const EntityFacts& dst = *target.dst;
    // The routes are built: they hold copies of their destination facts' id.
    DestinationFacts& destination = *target.destination;
    // The distinct source subjects, by type, then id.
    std::vector<SubjectRef>& sources = target.sources;
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    std::map<SubjectRef, std::string> names = EligibleSourceNames(sources);
    out.push_back(Target{
        .id = std::move(destination.target_id),
        .label = TargetLabel(dst),
        .dst = {std::string(dst.type), std::string(dst.id)},
        .destination_network_type = destination.network_type,
        .eligible_sources = std::move(sources),
        .eligible_source_names = std::move(names),
        .availability = std::string(target.availability < kAvailabilityPreference.size()
                                        ? kAvailabilityPreference[target.availability]
                                        : model::kConnectivityAvailabilityUnverified),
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

// A network's name was looked up for its destination facts: the name of the record of its id.
std::string PolicyCompiler::TargetLabel(const EntityFacts& destination) const {
  if (destination.type != security::kEntityTypeNetwork.String()) {
    return SubjectName(destination.type, destination.id);
  }
  const std::string& name = destination.destination->network_name;
  return name.empty() ? std::string(destination.id) : name;
}

std::string PolicyCompiler::SubjectName(std::string_view type, std::string_view id) const {
  if (type == security::kEntityTypeNetwork.String()) {
    return NameIn(manifest_.networks_by_id(), id, &security::Network::name);
  }
  if (type == security::kEntityTypeTag.String()) {
    return NameIn(manifest_.tags_by_id(), id, &security::Tag::name);
  }
  if (type == security::kEntityTypeNode.String()) {
    return NameIn(manifest_.nodes_by_id(), id, &security::Node::name);
  }
  if (type == security::kEntityTypeUser.String()) {
    return NameIn(manifest_.users_by_email(), id, &security::User::email);
  }
  if (type == security::kEntityTypeZone.String()) {
    return NameIn(manifest_.zones_by_id(), id, &security::Zone::name);
  }
  if (type == security::kEntityTypeGroup.String()) {
    return NameIn(manifest_.groups_by_id(), id, &security::Group::name);
  }
  return std::string(id);
}

std::map<SubjectRef, std::string> PolicyCompiler::EligibleSourceNames(
    const std::vector<SubjectRef>& sources) {
  std::map<SubjectRef, std::string> names;
  for (const SubjectRef& source : sources) {
    auto [it, inserted] = source_names_.try_emplace(source);
    if (inserted) it->second = SubjectName(source.type, source.id);
    names.emplace_hint(names.end(), source, it->second);  // sources come sorted
  }
  return names;
}

}  // namespace cv::component::connectivity
