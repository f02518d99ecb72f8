// The list derivations, expansions and resolutions of Policies. Each step builds a new list and
// de-duplicates it through one hash index for the whole step.
#include <cstddef>
#include <utility>

#include "pkg/security/group.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policies.h"
#include "pkg/security/policy_unique.h"
#include "pkg/security/services.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

// For each policy, the policies that expand adds, added unique.
template <class Expand>
Policies ExpandEach(const Policies& policies, Expand expand) {
  UniquePolicies out;
  out.Reserve(policies.size());
  for (const PolicyRef& policy : policies) expand(policy, out);
  return out.Take();
}

// Whether a copy derived with the policy's own subjects and this direction equals the policy in
// every field, the raw flags included. The policy, being immutable, then stands for its copy.
bool DerivesItself(const Policy& policy, bool bidirectional) {
  return !policy.IsBidirectionalOpt && !policy.IsEnabledOpt &&
         policy.IsBidirectional == bidirectional;
}

// Whether expanding the side over these entities gives the side itself again: they are its own
// entity alone, which brings no services of its own, and its service list is present already
// and names each endpoint once (what merging the restrictions makes of it).
bool ResolvesToItself(const Subject& side, const Entities& entities) {
  if (entities.size() != 1 || !side.Entity || entities[0].get() != side.Entity.get()) return false;
  if (side.Services.IsAbsent() || !OwnServicesOf(side.Entity.get()).empty()) return false;
  const Entity& entity = *side.Entity;
  if (side.Type != entity.EntityType().String() || side.ID != entity.EntityID() ||
      side.Name != entity.EntityName()) {
    return false;
  }
  for (std::size_t i = 0; i < side.Services.size(); ++i) {
    if (!side.Services[i]) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (side.Services[j]->Protocol == side.Services[i]->Protocol &&
          side.Services[j]->Port == side.Services[i]->Port) {
        return false;
      }
    }
  }
  return true;
}

bool IsA(const EntityRef& entity, EntityType type) {
  return entity && entity->EntityType() == type;
}

template <class Record>
const Record* As(const EntityRef& entity) {
  return dynamic_cast<const Record*>(entity.get());
}

Entities ResolveTagsToNodes(const EntityRef& entity) {
  const Tag* tag = As<Tag>(entity);
  return tag != nullptr ? tag->ResolveToNodes() : Entities{entity};
}

Entities ResolveGroupsToUsers(const EntityRef& entity) {
  const Group* group = As<Group>(entity);
  return group != nullptr ? group->ResolveToUsers() : Entities{entity};
}

Entities ResolveZonesToNetworks(const EntityRef& entity) {
  const Zone* zone = As<Zone>(entity);
  return zone != nullptr ? zone->ResolveToNetworks() : Entities{entity};
}

Entities ResolveUsersToNodes(const EntityRef& entity) {
  const User* user = As<User>(entity);
  return user != nullptr ? user->ResolveToNodes() : Entities{entity};
}

Resolver ResolveNetworksToNodesWithGraph(const DynamicMembershipGraph* graph) {
  return [graph](const EntityRef& entity) {
    const Network* network = As<Network>(entity);
    if (network == nullptr) return Entities{entity};
    return graph != nullptr ? graph->ResolveNetworkNodes(network) : network->ResolveToNodes();
  };
}

Entities ResolveNodesOrNetworksToAddresses(const EntityRef& entity) {
  if (const Network* network = As<Network>(entity)) return network->ResolveToAddresses();
  if (const Node* node = As<Node>(entity)) return node->ResolveToAddresses();
  return Entities{entity};
}

Resolver AddIngressNodesOnBehalfOfUsers(const Entities& ingress_nodes) {
  return [ingress_nodes](const EntityRef& entity) {
    Entities out{entity};
    if (IsA(entity, kEntityTypeUser)) out.Add(ingress_nodes);
    return out;
  };
}

Resolver ResolveCollectionEntityWithGraph(const DynamicMembershipGraph* graph) {
  return [graph](const EntityRef& entity) {
    if (!IsA(entity, kEntityTypeTag) && !IsA(entity, kEntityTypeGroup) &&
        !IsA(entity, kEntityTypeZone)) {
      return Entities{entity};
    }
    return graph != nullptr ? graph->ResolveAggregate(entity) : ResolveCollectionEntity(entity);
  };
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

Policies Policies::ExpandDirection() const {
  return ExpandEach(*this, [](const PolicyRef& p, UniquePolicies& out) {
    if (!p->IsBidirectional && DerivesItself(*p, false)) {
      out.Add(p);
    } else {
      out.AddAll(p->ExpandDirection());
    }
  });
}

Policies Policies::ExpandServices() const {
  return ExpandEach(*this, [](const PolicyRef& p, UniquePolicies& out) {
    // A side without services is taken whole, one with a single service gives itself again.
    if (p->Src.Services.size() <= 1 && p->Dst.Services.size() <= 1 &&
        DerivesItself(*p, p->IsBidirectional)) {
      out.Add(p);
    } else {
      out.AddAll(p->ExpandServices());
    }
  });
}

Policies Policies::ExpandIngress(const Entities& ingress_nodes) const {
  UniquePolicies out(*this);
  for (const PolicyRef& policy : items_) out.AddAll(policy->ExpandWithSrcEntities(ingress_nodes));
  return out.Take();
}

Policies Policies::ResolveSrc(const Resolver& resolver) const {
  return ExpandEach(*this, [&](const PolicyRef& p, UniquePolicies& out) {
    const Entities entities = resolver(p->Src.Entity);
    if (DerivesItself(*p, p->IsBidirectional) && ResolvesToItself(p->Src, entities)) {
      out.Add(p);
    } else {
      out.AddAll(p->ExpandWithSrcEntities(entities));
    }
  });
}

Policies Policies::ResolveDst(const Resolver& resolver) const {
  return ExpandEach(*this, [&](const PolicyRef& p, UniquePolicies& out) {
    const Entities entities = resolver(p->Dst.Entity);
    if (DerivesItself(*p, p->IsBidirectional) && ResolvesToItself(p->Dst, entities)) {
      out.Add(p);
    } else {
      out.AddAll(p->ExpandWithDstEntities(entities));
    }
  });
}

Policies Policies::ResolveEntities(const Resolver& src, const Resolver& dst) const {
  return ExpandEach(*this, [&](const PolicyRef& p, UniquePolicies& out) {
    const Entities srcs = src(p->Src.Entity);
    const Entities dsts = dst(p->Dst.Entity);
    if (DerivesItself(*p, p->IsBidirectional) && ResolvesToItself(p->Src, srcs) &&
        ResolvesToItself(p->Dst, dsts)) {
      out.Add(p);
    } else {
      out.AddAll(p->ExpandWithEntities(srcs, dsts));
    }
  });
}

Policies Policies::ResolveSrcCollectionsToEntities() const {
  return ResolveSrc(ResolveCollectionEntity);
}
Policies Policies::ResolveDstCollectionsToEntities() const {
  return ResolveDst(ResolveCollectionEntity);
}
Policies Policies::ResolveSrcGroupsToUsers() const { return ResolveSrc(ResolveGroupsToUsers); }
Policies Policies::ResolveDstGroupsToUsers() const { return ResolveDst(ResolveGroupsToUsers); }
Policies Policies::ResolveSrcTagsToNodes() const { return ResolveSrc(ResolveTagsToNodes); }
Policies Policies::ResolveDstTagsToNodes() const { return ResolveDst(ResolveTagsToNodes); }
Policies Policies::ResolveSrcUsersToNodes() const { return ResolveSrc(ResolveUsersToNodes); }
Policies Policies::ResolveDstUsersToNodes() const { return ResolveDst(ResolveUsersToNodes); }
Policies Policies::ResolveSrcZonesToNetworks() const { return ResolveSrc(ResolveZonesToNetworks); }
Policies Policies::ResolveDstZonesToNetworks() const { return ResolveDst(ResolveZonesToNetworks); }

Policies Policies::ResolveSrcNetworksToNodes(const DynamicMembershipGraph* graph) const {
  return ResolveSrc(ResolveNetworksToNodesWithGraph(graph));
}
Policies Policies::ResolveDstNetworksToNodes(const DynamicMembershipGraph* graph) const {
  return ResolveDst(ResolveNetworksToNodesWithGraph(graph));
}

Policies Policies::ResolveSrcNodesOrNetworksToAddresses() const {
  return ResolveSrc(ResolveNodesOrNetworksToAddresses);
}
Policies Policies::ResolveDstNodesOrNetworksToAddresses() const {
  return ResolveDst(ResolveNodesOrNetworksToAddresses);
}

Policies Policies::AddIngressNodesOnBehalfOfSrcUsers(const Entities& ingress_nodes) const {
  return ResolveSrc(AddIngressNodesOnBehalfOfUsers(ingress_nodes));
}
Policies Policies::AddIngressNodesOnBehalfOfDstUsers(const Entities& ingress_nodes) const {
  return ResolveDst(AddIngressNodesOnBehalfOfUsers(ingress_nodes));
}

Policies Policies::ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) const {
  const Resolver resolver = ResolveCollectionEntityWithGraph(graph);
  return ResolveEntities(resolver, resolver);
}

}  // namespace cv::security
