#include "pkg/runtime/component/connectivity/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <tuple>

#include "base/error.h"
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

template <class Record>
const Record* As(const security::EntityRef& entity) {
  return dynamic_cast<const Record*>(entity.get());
}

bool IsPermanent(std::string_view connectivity_class) {
  return security::NormalizedConnectivityClass(connectivity_class) ==
         security::kPolicyConnectivityClassPermanent;
}

// A policy that stays inside one node or one network, or between a network and a node attached
// to it: it needs no route.
bool IsSelfPolicy(const security::Policy& policy) {
  const security::Node* src_node = As<security::Node>(policy.Src.Entity);
  const security::Node* dst_node = As<security::Node>(policy.Dst.Entity);
  const security::Network* src_net = As<security::Network>(policy.Src.Entity);
  const security::Network* dst_net = As<security::Network>(policy.Dst.Entity);
  if (src_node != nullptr && dst_node != nullptr) return security::SameEntityID(src_node, dst_node);
  if (src_net != nullptr && dst_net != nullptr) return security::SameEntityID(src_net, dst_net);
  if (src_net != nullptr && dst_node != nullptr) return src_net->NodesByID.contains(dst_node->ID);
  if (src_node != nullptr && dst_net != nullptr)
    return src_node->NetworksByID.contains(dst_net->ID);
  return false;
}

// A one-way copy of policy with these subjects.
security::PolicyRef DirectedCopy(const security::Policy& policy, const security::Subject& src,
                                 const security::Subject& dst) {
  security::PolicyRef copy = policy.CloneWithSubjects(src, dst);
  copy->IsBidirectional = false;
  return copy;
}

security::Policies ExpandConnectivityPolicyDirections(const security::Policies& policies) {
  // One-way policies are their own directed copies: a list of distinct ones stays as it is.
  const bool one_way = std::none_of(policies.begin(), policies.end(), [](const auto& p) {
    return !p || p->IsBidirectional || p->IsBidirectionalOpt || p->IsEnabledOpt;
  });
  if (one_way) return policies;
  security::Policies directed;
  directed.reserve(2 * policies.size());
  for (const security::PolicyRef& p : policies) {
    if (!p) continue;
    if (!p->IsBidirectional) {
      // A one-way policy without raw flags is its own directed copy; nothing here changes it.
      if (!p->IsBidirectionalOpt && !p->IsEnabledOpt) {
        directed.push_back(p);
      } else {
        directed.push_back(DirectedCopy(*p, p->Src.Clone(), p->Dst.Clone()));
      }
      continue;
    }
    // Both directions constrain destination ports only.
    const security::Services& forward = p->Dst.Services.empty() ? p->Src.Services : p->Dst.Services;
    const security::Services& reverse = p->Src.Services.empty() ? p->Dst.Services : p->Src.Services;
    directed.push_back(
        DirectedCopy(*p, p->Src.CloneWithoutServices(), p->Dst.CloneWithServices(forward)));
    directed.push_back(
        DirectedCopy(*p, p->Dst.CloneWithoutServices(), p->Src.CloneWithServices(reverse)));
  }
  security::Policies out;
  out.reserve(directed.size());
  out.AddUnique(directed);
  return out;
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
    if (service->ID) {
      const std::string_view id = base::TrimSpace(*service->ID);
      if (!id.empty()) parts.service_ids.emplace_back(id);
    }
    std::string protocol = base::ToLower(base::TrimSpace(service->Protocol));
    if (!protocol.empty()) {
      if (parts.protocol.empty()) {
        parts.protocol = std::move(protocol);
      } else if (parts.protocol != protocol) {
        return base::Errorf("conflicting protocols {} and {}", base::Quote(parts.protocol),
                            base::Quote(protocol));
      }
    }
    if (service->Port == 0) continue;
    if (service->Port < 1 || service->Port > 65535) {
      return base::Errorf("port {} out of range", service->Port);
    }
    const auto port = static_cast<std::uint16_t>(service->Port);
    (source_side ? parts.source_ports : parts.destination_ports).push_back({port, port});
  }
  return {};
}

base::Result<TrafficSelector> TrafficSelectorFromPolicy(const security::Policy& policy) {
  SelectorParts parts;
  if (base::Error err = AddServicesToSelector(parts, policy.Src.Services, true)) {
    return base::Errorf("source services: {}", err);
  }
  if (base::Error err = AddServicesToSelector(parts, policy.Dst.Services, false)) {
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
    out.push_back({service->ID ? std::string(base::TrimSpace(*service->ID)) : std::string(),
                   base::ToLower(base::TrimSpace(service->Protocol)),
                   static_cast<std::uint16_t>(service->Port)});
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
std::vector<std::string> NodeIDsOf(const std::vector<const security::Node*>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const security::Node* node : nodes) {
    if (node != nullptr && !node->ID.empty()) ids.push_back(node->ID);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The nodes that can forward traffic into the network.
std::vector<const security::Node*> NetworkForwardingNodes(
    const security::Network& network, const security::DynamicMembershipGraph* graph) {
  std::vector<const security::Node*> nodes;
  if (graph != nullptr) {
    for (const security::NetworkForwardingNode& f :
         graph->NetworkReachability().ForwardingNodes(&network)) {
      if (f.node != nullptr) nodes.push_back(f.node);
    }
  } else {
    for (const auto& [id, node] : network.NodesByID) nodes.push_back(node);
  }
  return nodes;
}

base::Result<std::vector<base::Prefix>> PrefixesOfNode(const security::Node& node) {
  base::Result<base::Prefix> prefix = model::ParseIPPrefix(node.Address);
  if (!prefix.ok()) {
    return base::Errorf("node {} address: {}", base::Quote(node.ID), prefix.error());
  }
  return std::vector<base::Prefix>{*prefix};
}

base::Result<std::vector<base::Prefix>> PrefixesOfNetwork(const security::Network& network) {
  std::vector<base::Prefix> prefixes;
  for (const std::string& address : network.NormalizedAddresses()) {
    base::Result<base::Prefix> prefix = model::ParseIPPrefix(address);
    if (!prefix.ok()) {
      return base::Errorf("network {} address {}: {}", base::Quote(network.ID),
                          base::Quote(address), prefix.error());
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

}  // namespace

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
  if (id.empty() && manifest->ThisNode != nullptr) id = manifest->ThisNode->ID;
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
  for (std::size_t i = 0; i < manifest_.Policies.size(); ++i) {
    const security::PolicyRef& policy = manifest_.Policies[i];
    if (!policy) continue;
    std::string id(base::TrimSpace(policy->ID));
    if (id.empty()) continue;
    PolicyReference ref{id, static_cast<int>(i), policy->String()};
    policy_refs_.insert_or_assign(std::move(id), std::move(ref));
  }
  for (const security::Node* node : manifest_.IngressNodes) {
    if (node != nullptr) ingress_nodes_.push_back(node->Ref());
  }
}

CompiledPolicy PolicyCompiler::Run() {
  InitializeLocalNetworkScopes();
  CompilePolicies();
  return AssembleCompiledPolicy();
}

void PolicyCompiler::CompilePolicies() {
  const security::DynamicMembershipGraph* graph = manifest_.DynamicMembershipGraph.get();
  for (const security::PolicyRef& policy : manifest_.ActivePolicies) {
    if (!policy) continue;
    const security::Policies resolved = security::Policies{policy}
                                            .ResolveCollectionsToEntities(graph)
                                            .AddIngressNodesOnBehalfOfSrcUsers(ingress_nodes_)
                                            .ResolveSrcUsersToNodes()
                                            .ResolveDstUsersToNodes()
                                            .ExpandServices();
    for (const security::PolicyRef& directed : ExpandConnectivityPolicyDirections(resolved)) {
      CompileDirectedPolicy(*directed);
    }
  }
}

void PolicyCompiler::CompileDirectedPolicy(const security::Policy& policy) {
  std::vector<LocalNetworkAccumulator*> touched;
  for (const std::string& id : LocalNetworkIDsForPolicy(policy)) {
    auto it = local_networks_.find(id);
    if (it == local_networks_.end()) continue;
    it->second.has_policy_effect = true;
    touched.push_back(&it->second);
  }
  if (IsSelfPolicy(policy)) {
    if (IsPermanent(policy.ConnectivityClass)) {
      for (LocalNetworkAccumulator* network : touched) network->has_permanent_local_effect = true;
    }
    return;
  }
  const std::vector<RouteID> route_ids = CompilePolicy(policy);
  for (LocalNetworkAccumulator* network : touched) {
    network->route_ids.insert(route_ids.begin(), route_ids.end());
  }
}

const PolicyCompiler::EntityFacts& PolicyCompiler::FactsOf(const security::Entity& entity) {
  auto [it, inserted] = entity_facts_.try_emplace(&entity);
  if (!inserted) return it->second;
  EntityFacts& facts = it->second;
  if (const auto* node = dynamic_cast<const security::Node*>(&entity)) {
    facts.node_ids = {node->ID};
    facts.prefixes = PrefixesOfNode(*node);
  } else if (const auto* network = dynamic_cast<const security::Network*>(&entity)) {
    facts.node_ids =
        NodeIDsOf(NetworkForwardingNodes(*network, manifest_.DynamicMembershipGraph.get()));
    facts.prefixes = PrefixesOfNetwork(*network);
  }
  return facts;
}

const base::Result<TargetID>& PolicyCompiler::TargetIDOf(const security::Subject& subject) {
  // Subjects of one entity carry its type and id, so the entity keys the cache.
  auto [it, inserted] = target_ids_.try_emplace(subject.Entity.get(), TargetID());
  if (inserted) it->second = model::BuildTargetID(subject.Type, subject.ID);
  return it->second;
}

std::vector<RouteID> PolicyCompiler::CompilePolicy(const security::Policy& policy) {
  // Only nodes and networks stand for nodes and have prefixes; the facts of anything else are
  // empty.
  static const EntityFacts kNoFacts;
  const auto facts_of = [this](const security::EntityRef& entity) -> const EntityFacts& {
    if (dynamic_cast<const security::Node*>(entity.get()) == nullptr &&
        dynamic_cast<const security::Network*>(entity.get()) == nullptr) {
      return kNoFacts;
    }
    return FactsOf(*entity);
  };
  const EntityFacts& src = facts_of(policy.Src.Entity);
  const EntityFacts& dst = facts_of(policy.Dst.Entity);
  const auto quoted_id = [&policy] { return base::Quote(policy.ID); };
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
  base::Result<TrafficSelector> selector = TrafficSelectorFromPolicy(policy);
  if (!selector.ok()) {
    AddDiagnostic(std::string(kUnverifiedTrafficSelector),
                  fmt::format("policy {}: {}", quoted_id(), selector.error()));
    return {};
  }
  const std::string connectivity_class(
      security::NormalizedConnectivityClass(policy.ConnectivityClass));
  const std::string network_name = DestinationNetworkName(policy.Dst.Type, policy.Dst.ID);
  const std::string network_type = DestinationNetworkType(policy.Dst.Type, policy.Dst.ID);
  const base::Result<TargetID>& target_id = TargetIDOf(policy.Dst);
  if (!target_id.ok()) {
    AddDiagnostic(std::string(kUnverifiedTargetIdentity),
                  fmt::format("policy {}: {}", quoted_id(), target_id.error()));
    return {};
  }

  const SubjectRef src_ref{std::string(policy.Src.Type), std::string(policy.Src.ID)};
  const SubjectRef dst_ref{std::string(policy.Dst.Type), std::string(policy.Dst.ID)};
  const std::vector<base::Prefix>& src_prefixes = *src.prefixes;
  std::vector<RouteID> ids;
  // Only pairs with the local node at one end make routes; the source side in ascending order,
  // each with its destinations in ascending order.
  const bool local_is_destination =
      std::binary_search(dst.node_ids.begin(), dst.node_ids.end(), local_node_id_);
  for (const std::string& s : src.node_ids) {
    const bool local_is_source = s == local_node_id_;
    if (!local_is_source && !local_is_destination) continue;
    auto projection = ProjectionIdentityFields(policy, s);
    for (const std::string& t : dst.node_ids) {
      if (!local_is_source && t != local_node_id_) continue;
      if (!projection.ok()) {
        AddDiagnostic(std::string(kUnverifiedProjectionIdentity),
                      fmt::format("policy {}: {}", quoted_id(), projection.error()));
        continue;
      }
      const auto& [projected_prefixes, mode] = *projection;
      for (const base::Prefix& p : *dst.prefixes) {
        model::RouteIdentityInput identity{
            .src_node_id = s,
            .dst_node_id = t,
            .src = src_ref,
            .dst = dst_ref,
            .src_prefixes = src_prefixes,
            .dst_prefixes = {p},
            .packet_src_prefixes = projected_prefixes.empty() ? src_prefixes : projected_prefixes,
            .packet_dst_prefixes = {p},
            .source_network_mode = mode,
            .traffic_selector = *selector,
        };
        base::Result<RouteID> id = model::BuildRouteID(identity);
        if (!id.ok()) {
          AddDiagnostic(std::string(kUnverifiedRouteIdentity),
                        fmt::format("policy {}: {}", quoted_id(), id.error()));
          continue;
        }
        PolicyRoute route{
            .id = *id,
            .src_node_id = s,
            .dst_node_id = t,
            .src = src_ref,
            .dst = dst_ref,
            .destination_network_name = network_name,
            .destination_network_type = network_type,
            .src_services = PolicyRouteServices(policy.Src.Services),
            .dst_services = PolicyRouteServices(policy.Dst.Services),
            .target_id = *target_id,
            .src_prefixes = std::move(identity.src_prefixes),
            .dst_prefixes = std::move(identity.dst_prefixes),
            .packet_src_prefixes = std::move(identity.packet_src_prefixes),
            .packet_dst_prefixes = std::move(identity.packet_dst_prefixes),
            .source_network_mode = std::move(identity.source_network_mode),
            .traffic_selector = std::move(identity.traffic_selector),
            .connectivity_class = connectivity_class,
            .policies = PolicyReferencesFor(policy),
            .availability = std::string(model::kConnectivityAvailabilityAvailable),
            .blocked_by = {},
            .active = false,
        };
        ids.push_back(route.id);
        AddRoute(std::move(route));
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

base::Result<std::pair<std::vector<base::Prefix>, std::string>>
PolicyCompiler::ProjectionIdentityFields(const security::Policy& policy,
                                         const std::string& src_node_id) const {
  using Fields = std::pair<std::vector<base::Prefix>, std::string>;
  if (policy.Src.Type != security::kEntityTypeNetwork.String()) return Fields{};
  std::string mode = policy.SourceNetworkMode.empty()
                         ? std::string(security::kPolicySourceNetworkModeReachable)
                         : policy.SourceNetworkMode;
  if (mode != security::kPolicySourceNetworkModePrivate) return Fields{{}, std::move(mode)};
  auto it = manifest_.NodesByID.find(src_node_id);
  if (it == manifest_.NodesByID.end() || it->second == nullptr) {
    return base::Errorf("private source network route references unknown source node {}",
                        base::Quote(src_node_id));
  }
  base::Result<base::Prefix> prefix = model::ParseIPPrefix(it->second->Address);
  if (!prefix.ok()) return base::Errorf("private source node address: {}", prefix.error());
  return Fields{{*prefix}, std::move(mode)};
}

void PolicyCompiler::AddRoute(PolicyRoute route) {
  auto [it, inserted] = routes_.try_emplace(route.id);
  PolicyRoute& stored = it->second;
  if (inserted) {
    stored = std::move(route);
    return;
  }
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

CompiledPolicy PolicyCompiler::AssembleCompiledPolicy() {
  CompiledPolicy out;
  out.local_node_id = local_node_id_;
  out.routes.reserve(routes_.size());
  for (const auto& [id, route] : routes_) {
    if (!route.target_id.empty()) AddTargetRoute(route);
    out.routes.push_back(route);
  }
  std::sort(out.routes.begin(), out.routes.end(),
            [](const PolicyRoute& a, const PolicyRoute& b) { return a.id < b.id; });
  out.targets = CompiledTargets();
  out.local_networks = LocalNetworkCandidates();
  out.diagnostics = NormalizeDiagnostics(std::move(diagnostics_));
  return out;
}

std::vector<PolicyReference> PolicyCompiler::PolicyReferencesFor(
    const security::Policy& policy) const {
  auto it = policy_refs_.find(std::string(base::TrimSpace(policy.ID)));
  if (it == policy_refs_.end()) return {};
  return {it->second};
}

std::string PolicyCompiler::DestinationNetworkName(std::string_view type,
                                                   std::string_view id) const {
  if (type != security::kEntityTypeNetwork.String()) return {};
  auto it = manifest_.NetworksByID.find(id);
  if (it == manifest_.NetworksByID.end() || it->second == nullptr) return {};
  return std::string(base::TrimSpace(it->second->Name));
}

std::string PolicyCompiler::DestinationNetworkType(std::string_view type,
                                                   std::string_view id) const {
  if (type != security::kEntityTypeNetwork.String()) return {};
  auto it = manifest_.NetworksByID.find(id);
  if (it == manifest_.NetworksByID.end() || it->second == nullptr || !it->second->Type) return {};
  return std::string(base::TrimSpace(*it->second->Type));
}

void PolicyCompiler::AddDiagnostic(std::string code, std::string message) {
  // A problem met for many pairs or prefixes of one policy is kept once.
  if (!diagnostic_keys_.insert(code + '\n' + message).second) return;
  diagnostics_.push_back({std::move(code), std::move(message)});
}

}  // namespace cv::component::connectivity
