// Policies: an ordered list of shared policies, and the operations that the connectivity
// compiler chains on it: per-policy derivations, expansions, resolutions of subjects into member
// entities, filters, the removal of covered policies and two orderings. Every operation reads the
// policies it is given and builds new ones; only Sort and SortForManifest reorder in place.
//
// The compiler's pipeline for one active policy:
//   ResolveCollectionsToEntities(graph)   groups, tags, zones become their members
//   AddIngressNodesOnBehalfOfSrcUsers     a user source gains each ingress node as source
//   ResolveSrcUsersToNodes, ResolveDstUsersToNodes
//   ExpandServices                        at most one service per side
// These steps, and ExpandDirection, also consume a list the caller gives up (a temporary, as in
// a chain of steps): its policies are released as the step goes, and the memory of those no
// longer referenced serves the step's own derivations. The result is the same either way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/security/list.h"
#include "pkg/security/policy.h"

namespace cv::security {

class DynamicMembershipGraph;

// Maps one entity to the entities that stand for it.
using Resolver = std::function<Entities(const EntityRef&)>;

class Policies : public List<Policies, PolicyRef> {
 public:
  using List::List;

  static bool Same(const PolicyRef& a, const PolicyRef& b) { return a && b && a->Equal(*b); }

  // As List::AddUnique (Policy::Equal decides), through a hash index: a tag-by-tag expansion
  // yields a million policies.
  Policies& AddUnique(const Policies& list);

  // The same length and Equal position by position.
  bool Equal(const Policies& other) const;
  bool HasTimeDependentActivity() const;

  // Each policy's derivation, added unique.
  Policies Map(const std::function<PolicyRef(const Policy&)>& derive) const;
  Policies RemoveServices() const;
  Policies MakeBidirectional() const;
  Policies MakeUnidirectional() const;
  Policies SwapSrcAndDst() const;
  // Each policy's expansion, added unique.
  Policies ExpandDirection() const&;
  Policies ExpandDirection() &&;
  Policies ExpandServices() const&;
  Policies ExpandServices() &&;
  // The list followed by, for every policy, its copies with each ingress node as source.
  Policies ExpandIngress(const Entities& ingress_nodes) const;

  // Every policy expanded over what the resolver gives for its source (both) entity, added
  // unique; a side that resolves to nothing makes the policy vanish.
  Policies ResolveSrc(const Resolver& resolver) const;
  Policies ResolveEntities(const Resolver& src, const Resolver& dst) const;

  // Groups and tags by their static links.
  Policies ResolveSrcGroupsToUsers() const;
  Policies ResolveDstTagsToNodes() const;
  // A user becomes the nodes it owns.
  Policies ResolveSrcUsersToNodes() const&;
  Policies ResolveSrcUsersToNodes() &&;
  Policies ResolveDstUsersToNodes() const&;
  Policies ResolveDstUsersToNodes() &&;
  // A network becomes the nodes the graph says reach it; without a graph, its attached nodes.
  Policies ResolveDstNetworksToNodes(const DynamicMembershipGraph* graph) const;
  // A network becomes its normalised addresses, a node its overlay address.
  Policies ResolveDstNodesOrNetworksToAddresses() const;
  // A user stays and is joined by every ingress node, in order.
  Policies AddIngressNodesOnBehalfOfSrcUsers(const Entities& ingress_nodes) const&;
  Policies AddIngressNodesOnBehalfOfSrcUsers(const Entities& ingress_nodes) &&;
  // Groups, tags and zones on both sides by the graph's evaluated members (without a graph, by
  // their static links).
  Policies ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) const&;
  Policies ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) &&;

  // Filters: the policies for which the test holds, in order.
  Policies WhereSrcEntityIsA(const std::vector<EntityType>& types) const;
  Policies WhereDstEntityIs(const Entities& entities) const;
  Policies WhereAnyEntityIs(const Entities& entities) const;
  Policies WhereSrcEntityIsThisNode() const;
  // The side's services contain one of the given services.
  Policies WhereSrcServiceIs(const Services& services) const;
  // A service of the side has one of the given ids.
  Policies WhereSrcServiceTypeIs(const std::vector<std::string>& ids) const;
  // The side's service list is absent (not merely empty), or as WhereSrcServiceTypeIs.
  Policies WhereSrcServiceIsAbsentOrTypeIs(const std::vector<std::string>& ids) const;
  Policies WhereDifferentSrcAndDstEntities() const;
  // Drops a policy between one node or network and itself, from a network to a node attached
  // to it, and from a node to a network it is attached to. A list given up is filtered in place.
  Policies WhereDifferentSrcAndDstNodesOrNetworksNotAttached() const&;
  Policies WhereDifferentSrcAndDstNodesOrNetworksNotAttached() &&;
  Policies Where(const std::function<bool(const PolicyRef&)>& pred) const;

  // Removes every policy that another policy of the list covers; of two that cover each other
  // the later one stays.
  Policies CollapseOverlapping() const;

  // Orders by the policies' text forms, byte-wise (not stable).
  Policies& Sort();
  // Puts each policy's source and destination services in canonical order (in place), then
  // orders the list by the policies' sort keys, source network mode, normalised class and id,
  // all byte-wise ascending. Policies equal in all four keep their order.
  Policies& SortForManifest();
};

}  // namespace cv::security
