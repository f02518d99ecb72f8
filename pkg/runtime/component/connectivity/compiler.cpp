#include "pkg/runtime/component/connectivity/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "base/prefault.h"
#include "base/strings.h"
#include "pkg/connectivity/prefix.h"
#include "pkg/connectivity/traffic_selector.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policy.h"
#include "pkg/security/reachability.h"
#include "pkg/security/service.h"
#include "pkg/security/services.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

constexpr std::string_view kMissingLocalNode = "missing_local_node";
constexpr std::string_view kUnverifiedSourceNodes = "unverified_source_nodes";
constexpr std::string_view kUnverifiedDestinationNodes = "unverified_destination_nodes";
constexpr std::string_view kUnverifiedSourcePrefix = "unverified_source_prefix";
constexpr std::string_view kUnverifiedDestinationPrefix = "unverified_destination_prefix";
constexpr std::string_view kUnverifiedTrafficSelector = "unverified_traffic_selector";
constexpr std::string_view kUnverifiedTargetIdentity = "unverified_target_identity";
constexpr std::string_view kUnverifiedProjectionIdentity = "unverified_projection_identity";
constexpr std::string_view kUnverifiedRouteIdentity = "unverified_route_identity";

// Converts to what make returns, so that a container's element built from it is the result
// itself rather than a move of it.
template <class Make>
struct InPlace {
  const Make& make;
  operator std::invoke_result_t<const Make&>() const { return make(); }
};

// A route draft in the order of the ids, those of one id in the order they came. Its id is
// copied beside it, so that the sort compares ids without a visit to the drafts.
template <class Draft>
struct SortedDraft {
  IDText id;
  Draft* draft = nullptr;  // in one array, in the order they came

  static SortedDraft Of(Draft& draft) { return {.id = draft.id, .draft = &draft}; }
  // Bytes compare as unsigned, as in the ids' own order.
  friend bool operator<(const SortedDraft& a, const SortedDraft& b) {
    if (const int ids = std::memcmp(a.id.chars.data(), b.id.chars.data(), a.id.chars.size());
        ids != 0) {
      return ids < 0;
    }
    return a.draft < b.draft;
  }
  bool SameID(const SortedDraft& other) const { return id == other.id; }
};

// Empties what is held and gives its memory back, which clear() and assigning {} keep.
template <class Held>
void Release(Held& held) {
  held = Held();
}

bool IsPermanent(std::string_view connectivity_class) {
  return security::NormalizedConnectivityClass(connectivity_class) ==
         security::kPolicyConnectivityClassPermanent;
}

struct SelectorParts {
  std::vector<std::string> service_ids;
  std::string protocol;
  std::vector<model::PortRange> source_ports;
  std::vector<model::PortRange> destination_ports;
};

base::Error AddServicesToSelector(SelectorParts& parts, const security::Services& services,
                                  bool source_side) {
  for (const security::ServiceRef& service : services) {
    if (!service) return base::Error::New("nil service");
    if (service->id) {
      const std::string_view id = base::TrimSpace(*service->id);
      if (!id.empty()) parts.service_ids.emplace_back(id);
    }
    std::string protocol = base::ToLower(base::TrimSpace(service->protocol));
    if (!protocol.empty()) {
      if (parts.protocol.empty()) {
        parts.protocol = std::move(protocol);
      } else if (parts.protocol != protocol) {
        return base::Errorf("conflicting protocols {} and {}", base::Quote(parts.protocol),
                            base::Quote(protocol));
      }
    }
    if (service->port == 0) continue;
    if (service->port < 1 || service->port > 65535) {
      return base::Errorf("port {} out of range", service->port);
    }
    const auto port = static_cast<std::uint16_t>(service->port);
    (source_side ? parts.source_ports : parts.destination_ports).push_back({port, port});
  }
  return {};
}

base::Result<TrafficSelector> TrafficSelectorFromPolicy(const DirectedPolicy& policy) {
  SelectorParts parts;
  if (base::Error err = AddServicesToSelector(parts, policy.src.services, true)) {
    return base::Errorf("source services: {}", err);
  }
  if (base::Error err = AddServicesToSelector(parts, policy.dst.services, false)) {
    return base::Errorf("destination services: {}", err);
  }
  return model::NormalizeTrafficSelector(parts.service_ids, parts.protocol, parts.source_ports,
                                         parts.destination_ports);
}

std::vector<PolicyRouteService> NormalizePolicyRouteServices(
    std::vector<PolicyRouteService> services) {
  const auto key = [](const PolicyRouteService& s) { return std::tie(s.id, s.protocol, s.port); };
  std::sort(services.begin(), services.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  services.erase(std::unique(services.begin(), services.end()), services.end());
  return services;
}

std::vector<PolicyRouteService> PolicyRouteServices(const security::Services& services) {
  std::vector<PolicyRouteService> out;
  out.reserve(services.size());
  for (const security::ServiceRef& service : services) {
    if (!service) continue;
    out.push_back({service->id ? std::string(base::TrimSpace(*service->id)) : std::string(),
                   base::ToLower(base::TrimSpace(service->protocol)),
                   static_cast<std::uint16_t>(service->port)});
  }
  return NormalizePolicyRouteServices(std::move(out));
}

std::vector<PolicyReference> NormalizePolicyReferences(std::vector<PolicyReference> refs) {
  const auto key = [](const PolicyReference& r) {
    return std::tie(r.manifest_index, r.id, r.summary);
  };
  std::sort(refs.begin(), refs.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

// The sorted distinct non-empty ids of the nodes.
std::vector<std::string_view> NodeIDsOf(const std::vector<const security::Node*>& nodes) {
  std::vector<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const security::Node* node : nodes) {
    if (node != nullptr && !node->id.empty()) ids.push_back(node->id);
  }
  // The reachability graph gives them in id order already.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The nodes that can forward traffic into the network: those of its forwarding nodes, whose
// paths are not needed here.
std::vector<const security::Node*> NetworkForwardingNodes(
    const security::Network& network, const security::DynamicMembershipGraph* graph) {
  if (graph != nullptr) return graph->NetworkReachability().ReachableNodesByID(&network);
  std::vector<const security::Node*> nodes;
  for (const auto& [id, node] : network.nodes_by_id) nodes.push_back(node);
  return nodes;
}

base::Result<std::vector<base::Prefix>> PrefixesOfNode(const security::Node& node) {
  base::Result<base::Prefix> prefix = model::ParseIPPrefix(node.address);
  if (!prefix.ok()) {
    return base::Errorf("node {} address: {}", base::Quote(node.id), prefix.error());
  }
  return std::vector<base::Prefix>{*prefix};
}

base::Result<std::vector<base::Prefix>> PrefixesOfNetwork(const security::Network& network) {
  std::vector<base::Prefix> prefixes;
  for (const std::string& address : network.NormalizedAddresses()) {
    base::Result<base::Prefix> prefix = model::ParseIPPrefix(address);
    if (!prefix.ok()) {
      return base::Errorf("network {} address {}: {}", base::Quote(network.id),
                          base::Quote(address), prefix.error());
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

// The source network mode of the policy's routes: none unless the source is a network.
std::string SourceNetworkMode(const DirectedPolicy& policy) {
  if (policy.src.Type() != security::kEntityTypeNetwork.String()) return {};
  return policy.from.source_network_mode.empty()
             ? std::string(security::kPolicySourceNetworkModeReachable)
             : policy.from.source_network_mode;
}

}  // namespace

std::string_view PolicySide::Type() const {
  return entity ? std::string_view(entity->EntityType().String()) : std::string_view();
}

std::string_view PolicySide::ID() const { return entity ? entity->EntityID() : std::string_view(); }

std::vector<Diagnostic> NormalizeDiagnostics(std::vector<Diagnostic> diagnostics) {
  std::sort(diagnostics.begin(), diagnostics.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.code, a.message) < std::tie(b.code, b.message);
  });
  diagnostics.erase(std::unique(diagnostics.begin(), diagnostics.end()), diagnostics.end());
  return diagnostics;
}

CompiledPolicy Compile(const security::Manifest* manifest, std::string_view local_node_id) {
  std::string id(base::TrimSpace(local_node_id));
  if (manifest == nullptr) {
    CompiledPolicy policy;
    policy.local_node_id = std::move(id);
    return policy;
  }
  if (id.empty() && manifest->this_node() != nullptr) id = manifest->this_node()->id;
  if (id.empty()) {
    CompiledPolicy policy;
    policy.diagnostics.push_back({std::string(kMissingLocalNode),
                                  "cannot compile connectivity routes without a local node ID"});
    return policy;
  }
  return PolicyCompiler(*manifest, std::move(id)).Run();
}

PolicyCompiler::PolicyCompiler(const security::Manifest& manifest, std::string local_node_id)
    : manifest_(manifest), local_node_id_(std::move(local_node_id)) {
  for (std::size_t i = 0; i < manifest_.policies().size(); ++i) {
    const security::PolicyRef& policy = manifest_.policies()[i];
    if (!policy) continue;
    std::string id(base::TrimSpace(policy->id));
    if (id.empty()) continue;
    PolicyReference ref{id, static_cast<int>(i), policy->String()};
    policy_refs_.insert_or_assign(std::move(id), std::move(ref));
  }
  for (const security::Node* node : manifest_.ingress_nodes()) {
    if (node != nullptr) ingress_nodes_.push_back(node->Ref());
  }
}

CompiledPolicy PolicyCompiler::Run() {
  InitializeLocalNetworkScopes();
  CompilePolicies();
  return AssembleCompiledPolicy();
}

// Each direction of a resolved policy is compiled in place, with no copy of the policy. Two
// directions equal to each other compile to the same routes, targets and diagnostics, so a
// repeat adds nothing and needs no check. Each resolved policy is released once compiled, while
// its lines are still in cache: released with its list, they would all be read again.
void PolicyCompiler::CompilePolicies() {
  static const security::Services kNoServices;
  const security::DynamicMembershipGraph* graph = manifest_.dynamic_membership_graph().get();
  for (const security::PolicyRef& policy : manifest_.active_policies()) {
    if (!policy) continue;
    security::Policies resolved = security::Policies{policy}
                                      .ResolveCollectionsToEntities(graph)
                                      .AddIngressNodesOnBehalfOfSrcUsers(ingress_nodes_)
                                      .ResolveSrcUsersToNodes()
                                      .ResolveDstUsersToNodes()
                                      .ExpandServices();
    recent_selectors_.fill({});
    unkeyed_selectors_.clear();
    for (security::PolicyRef& member : resolved) {
      const security::PolicyRef p = std::move(member);
      if (!p) continue;
      const EntitySummary& src = SummaryOf(p->src.entity, last_src_);
      const EntitySummary& dst = SummaryOf(p->dst.entity, last_dst_);
      if (!p->is_bidirectional) {
        CompileDirectedPolicy(
            {*p, {p->src.entity, p->src.services}, {p->dst.entity, p->dst.services}}, src, dst);
        continue;
      }
      // Both directions constrain destination ports only.
      const security::Services& forward =
          p->dst.services.empty() ? p->src.services : p->dst.services;
      const security::Services& reverse =
          p->src.services.empty() ? p->dst.services : p->src.services;
      CompileDirectedPolicy({*p, {p->src.entity, kNoServices}, {p->dst.entity, forward}}, src, dst);
      CompileDirectedPolicy({*p, {p->dst.entity, kNoServices}, {p->src.entity, reverse}}, dst, src);
    }
  }
  // Only the loop reads the summaries: their table goes back to the heap, for the routes and
  // targets to use rather than fresh pages.
  Release(entity_summaries_);
}

// A policy that stays inside one node or one network, or between a network and a node attached
// to it: it needs no route. Two nodes or two networks are one by SameEntityID: equal non-empty
// ids.
bool PolicyCompiler::IsSelfPolicy(const EntityFacts& src, const EntityFacts& dst) {
  if ((src.node != nullptr && dst.node != nullptr) ||
      (src.network != nullptr && dst.network != nullptr)) {
    return !src.id.empty() && src.id == dst.id;
  }
  if (src.network != nullptr && dst.node != nullptr) {
    return src.network->nodes_by_id.contains(dst.node->id);
  }
  if (src.node != nullptr && dst.network != nullptr) {
    return src.node->networks_by_id.contains(dst.network->id);
  }
  return false;
}

// Inline, as are the checks it makes: they run for every directed policy, and only this file
// calls them.
inline void PolicyCompiler::CompileDirectedPolicy(const DirectedPolicy& policy,
                                                  const EntitySummary& src,
                                                  const EntitySummary& dst) {
  // Most policies of a large manifest are between other nodes: checked, they add nothing.
  if (src.inert && dst.inert_destination && SelectorOf(policy).ok()) return;
  EntityFacts& src_facts = FactsOf(policy.src.entity);
  ApplyDirectedPolicy(policy, src_facts, FactsOf(policy.dst.entity));
}

// Out of line, so that the checks above, most of the calls, need few registers.
[[gnu::noinline]] void PolicyCompiler::ApplyDirectedPolicy(const DirectedPolicy& policy,
                                                           EntityFacts& src, EntityFacts& dst) {
  // A local network in the scope of both sides is touched twice, which changes nothing.
  const auto touched = [&](const auto& touch) {
    for (LocalNetworkAccumulator* network : src.local_networks) touch(*network);
    for (LocalNetworkAccumulator* network : dst.local_networks) touch(*network);
  };
  touched([](LocalNetworkAccumulator& network) { network.has_policy_effect = true; });
  if (IsSelfPolicy(src, dst)) {
    if (IsPermanent(policy.from.connectivity_class)) {
      touched([](LocalNetworkAccumulator& network) { network.has_permanent_local_effect = true; });
    }
    return;
  }
  const DraftRange drafts = CompilePolicy(policy, src, dst);
  if (drafts.begin == drafts.end) return;
  touched([&](LocalNetworkAccumulator& network) { network.route_drafts.push_back(drafts); });
}

inline const PolicyCompiler::EntitySummary& PolicyCompiler::SummaryOf(
    const security::EntityRef& entity, RecentSummary& recent) {
  if (entity.get() != recent.entity || !recent.known) {
    auto [summary, inserted] = entity_summaries_.TryEmplace(entity.get());
    if (inserted) Summarize(summary, entity.get());
    // Field by field: a record built aside and copied in whole would be read back before its
    // parts' stores are done.
    recent.entity = entity.get();
    recent.summary = summary;
    recent.known = true;
  }
  return recent.summary;
}

// A node is inert from its own fields; the facts of anything else are made at once.
[[gnu::noinline]] void PolicyCompiler::Summarize(EntitySummary& summary,
                                                 const security::Entity* entity) {
  if (const auto* node = dynamic_cast<const security::Node*>(entity)) {
    summary.inert = node->id != local_node_id_ && model::IsIPPrefix(node->address);
    summary.inert_destination =
        summary.inert && !model::TargetIDError(entity->EntityType().String(), entity->EntityID());
    return;
  }
  const EntityFacts& facts = MakeFacts(summary, entity);
  summary.inert =
      facts.has_nodes_and_prefixes && !facts.has_local_node && facts.local_networks.empty();
  summary.inert_destination = summary.inert && !facts.target_error;
}

PolicyCompiler::EntityFacts& PolicyCompiler::FactsOf(const security::EntityRef& entity) {
  EntitySummary& summary = entity_summaries_.TryEmplace(entity.get()).first;  // summarised
  if (summary.facts == 0) return MakeFacts(summary, entity.get());
  return entity_facts_[summary.facts - 1];
}

PolicyCompiler::EntityFacts& PolicyCompiler::MakeFacts(EntitySummary& summary,
                                                       const security::Entity* entity) {
  EntityFacts& facts = entity_facts_.emplace_back();
  summary.facts = static_cast<std::uint32_t>(entity_facts_.size());
  FillFacts(facts, entity);
  return facts;
}

// Only nodes and networks stand for nodes and have prefixes; the facts of anything else, or of
// no entity, are empty.
void PolicyCompiler::FillFacts(EntityFacts& facts, const security::Entity* entity) {
  if (entity != nullptr) {
    facts.type = entity->EntityType().String();
    facts.id = entity->EntityID();
  }
  if (const auto* node = dynamic_cast<const security::Node*>(entity)) {
    // One id, and one prefix when the address parses.
    facts.node = node;
    facts.node_ids = {node->id};
    facts.prefixes = PrefixesOfNode(*node);
    facts.has_local_node = node->id == local_node_id_;
    facts.has_nodes_and_prefixes = facts.prefixes.ok();
  } else if (const auto* network = dynamic_cast<const security::Network*>(entity)) {
    facts.network = network;
    facts.node_ids =
        NodeIDsOf(NetworkForwardingNodes(*network, manifest_.dynamic_membership_graph().get()));
    facts.prefixes = PrefixesOfNetwork(*network);
    facts.local_networks = LocalNetworksInScopeOf(network);
    facts.has_local_node =
        std::binary_search(facts.node_ids.begin(), facts.node_ids.end(), local_node_id_);
    facts.has_nodes_and_prefixes =
        !facts.node_ids.empty() && facts.prefixes.ok() && !facts.prefixes->empty();
  }
  facts.target_error = model::TargetIDError(facts.type, facts.id);
}

inline const base::Result<TrafficSelector>& PolicyCompiler::SelectorOf(
    const DirectedPolicy& policy) {
  const void* const src = policy.src.services.Identity();
  const void* const dst = policy.dst.services.Identity();
  const auto word = [](const void* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  };
  const std::uint64_t hash = word(src) * 0x9E3779B97F4A7C15ull ^ word(dst) * 0xC2B2AE3D27D4EB4Full;
  RecentSelector& recent = recent_selectors_[hash >> (64 - kRecentSelectorBits)];
  if (recent.selector != nullptr && recent.src == src && recent.dst == dst) return *recent.selector;
  recent = {src, dst, &KeyedSelectorOf(policy)};
  return *recent.selector;
}

std::optional<PolicyCompiler::ServiceKey> PolicyCompiler::ServiceKeyOf(
    const security::Services& services) {
  static_assert(alignof(security::Service) > 1);
  const std::size_t count = services.size();  // each read of the list costs a check
  if (count == 0) return ServiceKey{0};
  if (count == 1) return reinterpret_cast<ServiceKey>(services[0].get()) | 1;
  return std::nullopt;
}

// The selector reads nothing but the services, so a side of at most one service keys the map
// by that service; longer lists are worked out for each resolved list.
std::optional<PolicyCompiler::SelectorKey> PolicyCompiler::SelectorKeyOf(
    const DirectedPolicy& policy) {
  const std::optional<ServiceKey> src = ServiceKeyOf(policy.src.services);
  const std::optional<ServiceKey> dst = ServiceKeyOf(policy.dst.services);
  if (!src || !dst) return std::nullopt;
  return SelectorKey{*src, *dst};
}

// A list of at most one service shares its route services through the map, as selectors do; a
// longer one's are kept for the parts that carry them.
const std::vector<PolicyRouteService>* PolicyCompiler::RouteServicesOf(
    const security::Services& services) {
  const std::optional<ServiceKey> key = ServiceKeyOf(services);
  if (!key) return &kept_route_services_.emplace_back(PolicyRouteServices(services));
  auto [it, inserted] = route_services_.try_emplace(*key);
  if (inserted) it->second = PolicyRouteServices(services);
  return &it->second;
}

// Out of line, so that the look-up above, most of the calls, needs few registers.
[[gnu::noinline]] const base::Result<TrafficSelector>& PolicyCompiler::KeyedSelectorOf(
    const DirectedPolicy& policy) {
  const std::optional<SelectorKey> key = SelectorKeyOf(policy);
  if (!key) return unkeyed_selectors_.emplace_back(TrafficSelectorFromPolicy(policy));
  auto [it, inserted] = selectors_.try_emplace(*key, TrafficSelector());
  if (inserted) it->second = TrafficSelectorFromPolicy(policy);
  return it->second;
}

PolicyCompiler::DraftRange PolicyCompiler::CompilePolicy(const DirectedPolicy& policy,
                                                         const EntityFacts& src, EntityFacts& dst) {
  const auto quoted_id = [&policy] { return base::Quote(policy.from.id); };
  // Sides with nodes and prefixes raise nothing here.
  if (!src.has_nodes_and_prefixes || !dst.has_nodes_and_prefixes) {
    if (src.node_ids.empty()) {
      AddDiagnostic(std::string(kUnverifiedSourceNodes),
                    fmt::format("policy {} has no source owner nodes", quoted_id()));
      return {};
    }
    if (dst.node_ids.empty()) {
      AddDiagnostic(std::string(kUnverifiedDestinationNodes),
                    fmt::format("policy {} has no destination nodes", quoted_id()));
      return {};
    }
    const auto check_prefixes = [&](const EntityFacts& facts, std::string_view code,
                                    std::string_view side) {
      if (!facts.prefixes.ok()) {
        AddDiagnostic(std::string(code),
                      fmt::format("policy {}: {}", quoted_id(), facts.prefixes.error()));
        return false;
      }
      if (facts.prefixes->empty()) {
        AddDiagnostic(std::string(code),
                      fmt::format("policy {} has no {} prefixes", quoted_id(), side));
        return false;
      }
      return true;
    };
    if (!check_prefixes(src, kUnverifiedSourcePrefix, "source")) return {};
    if (!check_prefixes(dst, kUnverifiedDestinationPrefix, "destination")) return {};
  }
  const base::Result<TrafficSelector>& selector = SelectorOf(policy);
  if (!selector.ok()) {
    AddDiagnostic(std::string(kUnverifiedTrafficSelector),
                  fmt::format("policy {}: {}", quoted_id(), selector.error()));
    return {};
  }
  const auto target_diagnostic = [&](const base::Error& err) {
    AddDiagnostic(std::string(kUnverifiedTargetIdentity),
                  fmt::format("policy {}: {}", quoted_id(), err));
  };
  if (const base::Error& err = dst.target_error) {
    target_diagnostic(err);
    return {};
  }
  // Only pairs with the local node at one end make routes; the source side in ascending order,
  // each with its destinations in ascending order.
  const bool local_is_destination = dst.has_local_node;
  if (!local_is_destination && !src.has_local_node) return {};
  DestinationFacts& destination = DestinationFactsOf(dst);

  const SubjectRef src_ref{std::string(policy.src.Type()), std::string(policy.src.ID())};
  const SubjectRef dst_ref{std::string(policy.dst.Type()), std::string(policy.dst.ID())};
  const std::string mode = SourceNetworkMode(policy);
  route_identities_.Reset(src_ref, dst_ref, *src.prefixes, mode, *selector);
  // What every route of the policy carries, kept once the first route is made.
  const RouteParts* parts = nullptr;
  const auto route_parts = [&] {
    if (parts != nullptr) return parts;
    parts = &route_parts_.emplace_back(RouteParts{
        .src = &src,
        .dst = &dst,
        .destination = &destination,
        .src_services = RouteServicesOf(policy.src.services),
        .dst_services = RouteServicesOf(policy.dst.services),
        // A keyed selector stays in its map; an unkeyed one goes with its list, so is copied.
        .traffic_selector =
            SelectorKeyOf(policy) ? &*selector : &route_selectors_.emplace_back(*selector),
        .source_network_mode = mode,
        .connectivity_class =
            std::string(security::NormalizedConnectivityClass(policy.from.connectivity_class)),
        .policy = PolicyReferenceFor(policy.from),
    });
    return parts;
  };
  const std::size_t first_draft = route_drafts_.size();
  for (const std::string_view& s : src.node_ids) {
    const bool local_is_source = s == local_node_id_;
    if (!local_is_source && !local_is_destination) continue;
    const base::Result<std::vector<base::Prefix>> projected = PacketSourcePrefixes(mode, s);
    // Its prefix, if any, kept for the drafts once a route from s is made.
    const base::Prefix* packet_src_prefix = nullptr;
    for (const std::string_view& t : dst.node_ids) {
      if (!local_is_source && t != local_node_id_) continue;
      if (!projected.ok()) {
        AddDiagnostic(std::string(kUnverifiedProjectionIdentity),
                      fmt::format("policy {}: {}", quoted_id(), projected.error()));
        continue;
      }
      for (const base::Prefix& p : *dst.prefixes) {
        // Empty packet lists stand for the route's prefixes.
        if (base::Error err = route_identities_.Add(s, t, {&p, 1}, *projected)) {
          AddDiagnostic(std::string(kUnverifiedRouteIdentity),
                        fmt::format("policy {}: {}", quoted_id(), err));
          continue;
        }
        if (packet_src_prefix == nullptr && !projected->empty()) {
          packet_src_prefix = &packet_src_prefixes_.emplace_back(projected->front());
        }
        route_drafts_.push_back(RouteDraft{.id = {},
                                           .parts = route_parts(),
                                           .src_node_id = &s,
                                           .dst_node_id = &t,
                                           .dst_prefix = &p,
                                           .packet_src_prefix = packet_src_prefix});
        if (route_identities_.Full()) TakeRouteIDs();
      }
    }
  }
  return {.begin = first_draft, .end = route_drafts_.size()};
}

void PolicyCompiler::TakeRouteIDs() {
  const std::span<const IDText> ids = route_identities_.TakeIDs();
  RouteDraft* const waiting = route_drafts_.data() + (route_drafts_.size() - ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) waiting[i].id = ids[i];
}

base::Result<std::vector<base::Prefix>> PolicyCompiler::PacketSourcePrefixes(
    std::string_view mode, std::string_view src_node_id) const {
  if (mode != security::kPolicySourceNetworkModePrivate) return std::vector<base::Prefix>{};
  auto it = manifest_.nodes_by_id().find(src_node_id);
  if (it == manifest_.nodes_by_id().end() || it->second == nullptr) {
    return base::Errorf("private source network route references unknown source node {}",
                        base::Quote(src_node_id));
  }
  base::Result<base::Prefix> prefix = model::ParseIPPrefix(it->second->address);
  if (!prefix.ok()) return base::Errorf("private source node address: {}", prefix.error());
  return std::vector<base::Prefix>{*prefix};
}

PolicyCompiler::DestinationFacts& PolicyCompiler::DestinationFactsOf(EntityFacts& destination) {
  if (!destination.destination) {
    DestinationFacts& facts = destination.destination.emplace();
    destinations_.push_back(&destination);
    facts.network_name = DestinationNetworkName(destination.type, destination.id);
    facts.network_type = DestinationNetworkType(destination.type, destination.id);
  }
  return *destination.destination;
}

void PolicyCompiler::TakeTargetIDs() {
  std::vector<std::pair<std::string_view, std::string_view>> subjects;
  subjects.reserve(destinations_.size());
  for (const EntityFacts* destination : destinations_) {
    subjects.emplace_back(destination->type, destination->id);
  }
  std::vector<base::Result<TargetID>> ids = model::BuildTargetIDs(subjects);
  // Each one builds: routes are made only to destinations whose facts hold no target error.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].ok()) destinations_[i]->destination->target_id = std::move(*ids[i]);
  }
}

PolicyRoute PolicyCompiler::BuildRoute(const RouteDraft& draft) const {
  const RouteParts& parts = *draft.parts;
  const EntityFacts& src = *parts.src;
  const EntityFacts& dst = *parts.dst;
  const std::vector<base::Prefix>& src_prefixes = *src.prefixes;
  // Lists of one are filled by count: a braced list would copy its member twice.
  return PolicyRoute{
      .id = RouteID(draft.id.View()),
      .src_node_id = std::string(*draft.src_node_id),
      .dst_node_id = std::string(*draft.dst_node_id),
      .src = {std::string(src.type), std::string(src.id)},
      .dst = {std::string(dst.type), std::string(dst.id)},
      .destination_network_name = parts.destination->network_name,
      .destination_network_type = parts.destination->network_type,
      .src_services = *parts.src_services,
      .dst_services = *parts.dst_services,
      .target_id = parts.destination->target_id,
      .src_prefixes = src_prefixes,
      .dst_prefixes = std::vector<base::Prefix>(1, *draft.dst_prefix),
      .packet_src_prefixes = draft.packet_src_prefix == nullptr
                                 ? src_prefixes
                                 : std::vector<base::Prefix>(1, *draft.packet_src_prefix),
      .packet_dst_prefixes = std::vector<base::Prefix>(1, *draft.dst_prefix),
      .source_network_mode = parts.source_network_mode,
      .traffic_selector = *parts.traffic_selector,
      .connectivity_class = parts.connectivity_class,
      .policies = parts.policy != nullptr ? std::vector<PolicyReference>(1, *parts.policy)
                                          : std::vector<PolicyReference>{},
      .availability = std::string(model::kConnectivityAvailabilityAvailable),
      .blocked_by = {},
      .active = false,
  };
}

void PolicyCompiler::MergeRoute(PolicyRoute& stored, const PolicyRoute& route) {
  const auto merged = [](auto a, const auto& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  stored.policies = NormalizePolicyReferences(merged(std::move(stored.policies), route.policies));
  stored.src_services =
      NormalizePolicyRouteServices(merged(std::move(stored.src_services), route.src_services));
  stored.dst_services =
      NormalizePolicyRouteServices(merged(std::move(stored.dst_services), route.dst_services));
  if (stored.destination_network_name.empty()) {
    stored.destination_network_name = route.destination_network_name;
  }
  if (stored.destination_network_type.empty()) {
    stored.destination_network_type = route.destination_network_type;
  }
  const bool available = route.availability == model::kConnectivityAvailabilityAvailable;
  if (route.connectivity_class == model::kConnectivityClassPermanent) {
    stored.connectivity_class = std::string(model::kConnectivityClassPermanent);
    stored.active = false;
    if (available) stored.availability = route.availability;
  } else if (stored.connectivity_class != model::kConnectivityClassPermanent) {
    if (stored.target_id.empty()) stored.target_id = route.target_id;
    if (stored.availability != model::kConnectivityAvailabilityAvailable && available) {
      stored.availability = route.availability;
    }
  }
}

// The targets and local networks, built after the routes, reuse this memory rather than fresh
// pages: the drafts and their parts, the selectors, services and policy references the parts
// point to, and the id digests' buffers. The entity facts stay: the targets read their
// destinations' and sources' facts.
void PolicyCompiler::ReleaseRouteDrafts() {
  Release(route_drafts_);
  Release(packet_src_prefixes_);
  Release(route_identities_);
  Release(route_parts_);
  Release(destinations_);
  Release(selectors_);
  Release(unkeyed_selectors_);
  Release(route_selectors_);
  Release(route_services_);
  Release(kept_route_services_);
  Release(policy_refs_);
}

// Each route is built once, in id order, in its place in the result: from the first draft of
// its id, with the later ones merged into it in the order they came.
CompiledPolicy PolicyCompiler::AssembleCompiledPolicy() {
  CompiledPolicy out;
  out.local_node_id = local_node_id_;
  TakeRouteIDs();
  TakeTargetIDs();
  MakeTargets();
  for (auto& [id, network] : local_networks_) {
    for (const DraftRange& drafts : network.route_drafts) {
      for (std::size_t i = drafts.begin; i < drafts.end; ++i) {
        network.route_ids.emplace(route_drafts_[i].id.View());
      }
    }
  }
  using Sorted = SortedDraft<RouteDraft>;
  std::vector<Sorted> drafts;
  drafts.reserve(route_drafts_.size());
  for (RouteDraft& draft : route_drafts_) drafts.push_back(Sorted::Of(draft));
  std::sort(drafts.begin(), drafts.end());
  // Where the drafts of each id begin, ending with the end.
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (i == 0 || !drafts[i].SameID(drafts[i - 1])) firsts.push_back(i);
  }
  firsts.push_back(drafts.size());
  out.routes.reserve(firsts.size() - 1);
  // Every record of the array is written next, and at 10,000 nodes it spans a thousand pages.
  base::PrefaultForWrite(out.routes.data(), out.routes.capacity() * sizeof(PolicyRoute));
  for (std::size_t run = 0; run + 1 < firsts.size(); ++run) {
    RouteDraft& first = *drafts[firsts[run]].draft;
    const DestinationFacts& destination = *first.parts->destination;
    // Built where it is stored: the vector constructs its element from the call's result.
    PolicyRoute& route = out.routes.emplace_back(InPlace{[&] { return BuildRoute(first); }});
    for (std::size_t later = firsts[run] + 1; later < firsts[run + 1]; ++later) {
      MergeRoute(route, BuildRoute(*drafts[later].draft));
    }
    // The targets meet the routes in id order, the first one naming each: destinations whose
    // ids differ only in blanks share a target. A route keeps the target id of its first
    // draft's destination: a built id is never empty, and merges keep a non-empty one.
    if (!destination.target_id.empty()) AddTargetRoute(&route, first);
  }
  ReleaseRouteDrafts();
  out.targets = CompiledTargets();
  out.local_networks = LocalNetworkCandidates();
  out.diagnostics = NormalizeDiagnostics(std::move(diagnostics_));
  return out;
}

const PolicyReference* PolicyCompiler::PolicyReferenceFor(const security::Policy& policy) const {
  auto it = policy_refs_.find(std::string(base::TrimSpace(policy.id)));
  return it == policy_refs_.end() ? nullptr : &it->second;
}

std::string PolicyCompiler::DestinationNetworkName(std::string_view type,
                                                   std::string_view id) const {
  if (type != security::kEntityTypeNetwork.String()) return {};
  auto it = manifest_.networks_by_id().find(id);
  if (it == manifest_.networks_by_id().end() || it->second == nullptr) return {};
  return std::string(base::TrimSpace(it->second->name));
}

std::string PolicyCompiler::DestinationNetworkType(std::string_view type,
                                                   std::string_view id) const {
  if (type != security::kEntityTypeNetwork.String()) return {};
  auto it = manifest_.networks_by_id().find(id);
  if (it == manifest_.networks_by_id().end() || it->second == nullptr || !it->second->type)
    return {};
  return std::string(base::TrimSpace(*it->second->type));
}

void PolicyCompiler::AddDiagnostic(std::string code, std::string message) {
  // A problem met for many pairs or prefixes of one policy is kept once.
  if (!diagnostic_keys_.insert(code + '\n' + message).second) return;
  diagnostics_.push_back({std::move(code), std::move(message)});
}

}  // namespace cv::component::connectivity
