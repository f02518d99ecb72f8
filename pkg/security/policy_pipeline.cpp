// The list derivations, expansions and resolutions of Policies. Each step builds a new list and
// de-duplicates it through one hash index for the whole step.
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/security/group.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policies.h"
#include "pkg/security/policy_unique.h"
#include "pkg/security/services.h"
#include "pkg/security/subjects.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// For each policy, the policies that expand adds, added unique. A list the caller gives up is
// consumed: each policy is released once expanded, so that the blocks of the released ones serve
// the step's own derivations, and the list's vector goes when the step returns.
template <class List, class Expand>
Policies ExpandEach(List&& policies, Expand expand) {
  UniquePolicies out;
  out.Reserve(policies.size());
  if constexpr (std::is_lvalue_reference_v<List>) {
    for (const PolicyRef& policy : policies) expand(policy, out);
  } else {
    Policies input = std::move(policies);
    for (PolicyRef& policy : input.items()) {
      expand(policy, out);
      policy.reset();
    }
  }
  return out.Take();
}

// Whether a copy derived with the policy's own subjects and this direction equals the policy in
// every field, the raw flags included. The policy, being immutable, then stands for its copy.
bool DerivesItself(const Policy& policy, bool bidirectional) {
  return !policy.IsBidirectionalOpt && !policy.IsEnabledOpt &&
         policy.IsBidirectional == bidirectional;
}

// Whether expanding the side over its own entity alone gives the side itself again: the entity
// brings no services of its own, and the side's service list is present already and names each
// endpoint once (what merging the restrictions makes of it).
bool IsOwnExpansion(const Subject& side) {
  if (!side.Entity || side.Services.IsAbsent() || !OwnServicesOf(side.Entity.get()).empty()) {
    return false;
  }
  const Entity& entity = *side.Entity;
  if (side.Type != entity.EntityType().String() || side.ID != entity.EntityID() ||
      side.Name != entity.EntityName()) {
    return false;
  }
  return side.Services.NamesEachEndpointOnce();
}

// What a resolver makes of one entity; nullopt stands for the one-element list of the entity
// itself, which the steps then need not build.
using Resolution = std::optional<Entities>;

// Whether the side resolves to itself: its own entity alone, and it is its own expansion.
bool ResolvesToItself(const Subject& side, const Resolution& resolution) {
  if (resolution &&
      (resolution->size() != 1 || !side.Entity || (*resolution)[0].get() != side.Entity.get())) {
    return false;
  }
  return IsOwnExpansion(side);
}

// The side's subjects over the resolved entities.
Subjects ExpandSide(const Subject& side, const Resolution& resolution) {
  return side.ExpandWithEntities(resolution ? *resolution : Entities{side.Entity});
}

bool IsA(const EntityRef& entity, EntityType type) {
  return entity && entity->EntityType() == type;
}

template <class Record>
const Record* As(const EntityRef& entity) {
  return dynamic_cast<const Record*>(entity.get());
}

Resolution ResolveTagsToNodes(const EntityRef& entity) {
  const Tag* tag = As<Tag>(entity);
  return tag != nullptr ? Resolution(tag->ResolveToNodes()) : std::nullopt;
}

Resolution ResolveGroupsToUsers(const EntityRef& entity) {
  const Group* group = As<Group>(entity);
  return group != nullptr ? Resolution(group->ResolveToUsers()) : std::nullopt;
}

Resolution ResolveZonesToNetworks(const EntityRef& entity) {
  const Zone* zone = As<Zone>(entity);
  return zone != nullptr ? Resolution(zone->ResolveToNetworks()) : std::nullopt;
}

Resolution ResolveUsersToNodes(const EntityRef& entity) {
  const User* user = As<User>(entity);
  return user != nullptr ? Resolution(user->ResolveToNodes()) : std::nullopt;
}

bool IsCollection(const EntityRef& entity) {
  return IsA(entity, kEntityTypeTag) || IsA(entity, kEntityTypeGroup) ||
         IsA(entity, kEntityTypeZone);
}

// ResolveCollectionEntity as a resolution: an absent entity still resolves to nothing.
Resolution ResolveCollection(const EntityRef& entity) {
  if (entity && !IsCollection(entity)) return std::nullopt;
  return ResolveCollectionEntity(entity);
}

auto ResolveNetworksToNodesWithGraph(const DynamicMembershipGraph* graph) {
  return [graph](const EntityRef& entity) -> Resolution {
    const Network* network = As<Network>(entity);
    if (network == nullptr) return std::nullopt;
    return graph != nullptr ? graph->ResolveNetworkNodes(network) : network->ResolveToNodes();
  };
}

Resolution ResolveNodesOrNetworksToAddresses(const EntityRef& entity) {
  if (const Network* network = As<Network>(entity)) return network->ResolveToAddresses();
  if (const Node* node = As<Node>(entity)) return node->ResolveToAddresses();
  return std::nullopt;
}

auto AddIngressNodesOnBehalfOfUsers(const Entities& ingress_nodes) {
  return [&ingress_nodes](const EntityRef& entity) -> Resolution {
    if (!IsA(entity, kEntityTypeUser)) return std::nullopt;
    Entities out{entity};
    out.Add(ingress_nodes);
    return out;
  };
}

auto ResolveCollectionEntityWithGraph(const DynamicMembershipGraph* graph) {
  return [graph](const EntityRef& entity) -> Resolution {
    if (!IsCollection(entity)) return std::nullopt;
    return graph != nullptr ? graph->ResolveAggregate(entity) : ResolveCollectionEntity(entity);
  };
}

// A public resolver as a resolution.
auto FromResolver(const Resolver& resolver) {
  return [&resolver](const EntityRef& entity) { return Resolution(resolver(entity)); };
}

enum class ResolvedSide { kSrc, kDst };

// Every policy expanded over what resolve gives for one side's entity, added unique; a policy
// that derives itself unchanged is kept as it is.
template <class List, class Resolve>
Policies ResolveSide(List&& policies, ResolvedSide side, const Resolve& resolve) {
  return ExpandEach(std::forward<List>(policies), [&](const PolicyRef& p, UniquePolicies& out) {
    const Subject& resolved = side == ResolvedSide::kSrc ? p->Src : p->Dst;
    const Resolution resolution = resolve(resolved.Entity);
    if (DerivesItself(*p, p->IsBidirectional) && ResolvesToItself(resolved, resolution)) {
      out.Add(p);
    } else if (side == ResolvedSide::kSrc) {
      out.AddPairs(*p, ExpandSide(p->Src, resolution), Subjects{p->Dst}, p->IsBidirectional);
    } else {
      out.AddPairs(*p, Subjects{p->Src}, ExpandSide(p->Dst, resolution), p->IsBidirectional);
    }
  });
}

template <class List, class Resolve>
Policies ResolveBoth(List&& policies, const Resolve& src, const Resolve& dst) {
  return ExpandEach(std::forward<List>(policies), [&](const PolicyRef& p, UniquePolicies& out) {
    const Resolution srcs = src(p->Src.Entity);
    const Resolution dsts = dst(p->Dst.Entity);
    if (DerivesItself(*p, p->IsBidirectional) && ResolvesToItself(p->Src, srcs) &&
        ResolvesToItself(p->Dst, dsts)) {
      out.Add(p);
    } else {
      out.AddPairs(*p, ExpandSide(p->Src, srcs), ExpandSide(p->Dst, dsts), p->IsBidirectional);
    }
  });
}

void ExpandPolicyDirection(const PolicyRef& p, UniquePolicies& out) {
  if (!p->IsBidirectional && DerivesItself(*p, false)) {
    out.Add(p);
    return;
  }
  out.AddDerived(*p, p->Src, p->Dst, false);
  if (p->IsBidirectional) out.AddDerived(*p, p->Dst, p->Src, false);
}

void ExpandPolicyServices(const PolicyRef& p, UniquePolicies& out) {
  // A side without services is taken whole, one with a single service gives itself again.
  if (p->Src.Services.size() <= 1 && p->Dst.Services.size() <= 1 &&
      DerivesItself(*p, p->IsBidirectional)) {
    out.Add(p);
  } else {
    out.AddPairs(*p, p->Src.ExpandServices(), p->Dst.ExpandServices(), p->IsBidirectional);
  }
}

}  // namespace

Policies Policies::Map(const std::function<PolicyRef(const Policy&)>& derive) const {
  return ExpandEach(*this, [&](const PolicyRef& p, UniquePolicies& out) { out.Add(derive(*p)); });
}

Policies Policies::RemoveServices() const {
  return Map([](const Policy& p) { return p.RemoveServices(); });
}

Policies Policies::MakeBidirectional() const {
  return Map([](const Policy& p) { return p.MakeBidirectional(); });
}

Policies Policies::MakeUnidirectional() const {
  return Map([](const Policy& p) { return p.MakeUnidirectional(); });
}

Policies Policies::SwapSrcAndDst() const {
  return Map([](const Policy& p) { return p.SwapSrcAndDst(); });
}

Policies Policies::ExpandDirection() const& { return ExpandEach(*this, ExpandPolicyDirection); }
Policies Policies::ExpandDirection() && {
  return ExpandEach(std::move(*this), ExpandPolicyDirection);
}

Policies Policies::ExpandServices() const& { return ExpandEach(*this, ExpandPolicyServices); }
Policies Policies::ExpandServices() && {
  return ExpandEach(std::move(*this), ExpandPolicyServices);
}

Policies Policies::ExpandIngress(const Entities& ingress_nodes) const {
  UniquePolicies out(*this);
  for (const PolicyRef& policy : items_) out.AddAll(policy->ExpandWithSrcEntities(ingress_nodes));
  return out.Take();
}

Policies Policies::ResolveSrc(const Resolver& resolver) const {
  return ResolveSide(*this, ResolvedSide::kSrc, FromResolver(resolver));
}

Policies Policies::ResolveDst(const Resolver& resolver) const {
  return ResolveSide(*this, ResolvedSide::kDst, FromResolver(resolver));
}

Policies Policies::ResolveEntities(const Resolver& src, const Resolver& dst) const {
  return ResolveBoth(*this, FromResolver(src), FromResolver(dst));
}

Policies Policies::ResolveSrcCollectionsToEntities() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveCollection);
}
Policies Policies::ResolveDstCollectionsToEntities() const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveCollection);
}
Policies Policies::ResolveSrcGroupsToUsers() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveGroupsToUsers);
}
Policies Policies::ResolveDstGroupsToUsers() const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveGroupsToUsers);
}
Policies Policies::ResolveSrcTagsToNodes() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveTagsToNodes);
}
Policies Policies::ResolveDstTagsToNodes() const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveTagsToNodes);
}
Policies Policies::ResolveSrcUsersToNodes() const& {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveUsersToNodes);
}
Policies Policies::ResolveSrcUsersToNodes() && {
  return ResolveSide(std::move(*this), ResolvedSide::kSrc, ResolveUsersToNodes);
}
Policies Policies::ResolveDstUsersToNodes() const& {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveUsersToNodes);
}
Policies Policies::ResolveDstUsersToNodes() && {
  return ResolveSide(std::move(*this), ResolvedSide::kDst, ResolveUsersToNodes);
}
Policies Policies::ResolveSrcZonesToNetworks() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveZonesToNetworks);
}
Policies Policies::ResolveDstZonesToNetworks() const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveZonesToNetworks);
}

Policies Policies::ResolveSrcNetworksToNodes(const DynamicMembershipGraph* graph) const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveNetworksToNodesWithGraph(graph));
}
Policies Policies::ResolveDstNetworksToNodes(const DynamicMembershipGraph* graph) const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveNetworksToNodesWithGraph(graph));
}

Policies Policies::ResolveSrcNodesOrNetworksToAddresses() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveNodesOrNetworksToAddresses);
}
Policies Policies::ResolveDstNodesOrNetworksToAddresses() const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveNodesOrNetworksToAddresses);
}

Policies Policies::AddIngressNodesOnBehalfOfSrcUsers(const Entities& ingress_nodes) const& {
  return ResolveSide(*this, ResolvedSide::kSrc, AddIngressNodesOnBehalfOfUsers(ingress_nodes));
}
Policies Policies::AddIngressNodesOnBehalfOfSrcUsers(const Entities& ingress_nodes) && {
  return ResolveSide(std::move(*this), ResolvedSide::kSrc,
                     AddIngressNodesOnBehalfOfUsers(ingress_nodes));
}
Policies Policies::AddIngressNodesOnBehalfOfDstUsers(const Entities& ingress_nodes) const {
  return ResolveSide(*this, ResolvedSide::kDst, AddIngressNodesOnBehalfOfUsers(ingress_nodes));
}

Policies Policies::ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) const& {
  const auto resolve = ResolveCollectionEntityWithGraph(graph);
  return ResolveBoth(*this, resolve, resolve);
}
Policies Policies::ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) && {
  const auto resolve = ResolveCollectionEntityWithGraph(graph);
  return ResolveBoth(std::move(*this), resolve, resolve);
}

}  // namespace cv::security
