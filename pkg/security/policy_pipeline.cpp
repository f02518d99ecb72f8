// The list derivations, expansions and resolutions of Policies. Each step builds a new list and
// de-duplicates it through one hash index for the whole step.
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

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
// consumed: each policy is given to expand as an rvalue (one it passes on unchanged moves into
// the result) and released once expanded, so that the blocks of the released ones serve the
// step's own derivations, and the list's vector goes when the step returns.
template <class List, class Expand>
Policies ExpandEach(List&& policies, Expand expand) {
  UniquePolicies out;
  out.Reserve(policies.size());
  if constexpr (std::is_lvalue_reference_v<List>) {
    for (const PolicyRef& policy : policies) expand(policy, out);
  } else {
    Policies input = std::move(policies);
    for (PolicyRef& policy : input.items()) {
      expand(std::move(policy), out);
      policy.reset();
    }
  }
  return out.Take();
}

// Whether a copy derived with the policy's own subjects and this direction equals the policy in
// every field, the raw flags included. The policy, being immutable, then stands for its copy.
bool DerivesItself(const Policy& policy, bool bidirectional) {
  return !policy.is_bidirectional_opt && !policy.is_enabled_opt &&
         policy.is_bidirectional == bidirectional;
}

// Whether expanding the side over its own entity alone gives the side itself again: the entity
// brings no services of its own, and the side's service list is present already and names each
// endpoint once (what merging the restrictions makes of it).
bool IsOwnExpansion(const Subject& side) {
  if (!side.entity || side.services.IsAbsent() || !OwnServicesOf(side.entity.get()).empty()) {
    return false;
  }
  return side.services.NamesEachEndpointOnce();
}

// Whether a and b are one list: a list whose vector is kept alive has it to itself, so the same
// vector is the same list. Read through const lists: a writable list is given a vector of its own.
bool SameServiceList(const Services& a, const Services& b) {
  return &a.items() == &b.items() && a.IsAbsent() == b.IsAbsent();
}

// What a resolver makes of one entity; nullopt stands for the one-element list of the entity
// itself, which the steps then need not build.
using Resolution = std::optional<Entities>;

// Whether the side resolves to itself: its own entity alone, and it is its own expansion.
bool SideResolvesToItself(const Subject& side, const Resolution& resolution) {
  if (resolution &&
      (resolution->size() != 1 || !side.entity || (*resolution)[0].get() != side.entity.get())) {
    return false;
  }
  return IsOwnExpansion(side);
}

// The side's subjects over the resolved entities.
Subjects ExpandSide(const Subject& side, const Resolution& resolution) {
  return side.ExpandWithEntities(resolution ? *resolution : Entities{side.entity});
}

bool IsA(const EntityRef& entity, EntityType type) {
  return entity && entity->EntityType() == type;
}

Resolution ResolveTagsToNodes(const EntityRef& entity) {
  const Tag* tag = EntityAs<Tag>(entity);
  return tag != nullptr ? Resolution(tag->ResolveToNodes()) : std::nullopt;
}

Resolution ResolveGroupsToUsers(const EntityRef& entity) {
  const Group* group = EntityAs<Group>(entity);
  return group != nullptr ? Resolution(group->ResolveToUsers()) : std::nullopt;
}

Resolution ResolveUsersToNodes(const EntityRef& entity) {
  const User* user = EntityAs<User>(entity);
  return user != nullptr ? Resolution(user->ResolveToNodes()) : std::nullopt;
}

bool IsCollection(const EntityRef& entity) {
  return IsA(entity, kEntityTypeTag) || IsA(entity, kEntityTypeGroup) ||
         IsA(entity, kEntityTypeZone);
}

auto ResolveNetworksToNodesWithGraph(const DynamicMembershipGraph* graph) {
  return [graph](const EntityRef& entity) -> Resolution {
    const Network* network = EntityAs<Network>(entity);
    if (network == nullptr) return std::nullopt;
    return graph != nullptr ? graph->ResolveNetworkNodes(network) : network->ResolveToNodes();
  };
}

Resolution ResolveNodesOrNetworksToAddresses(const EntityRef& entity) {
  if (const Network* network = EntityAs<Network>(entity)) return network->ResolveToAddresses();
  if (const Node* node = EntityAs<Node>(entity)) return node->ResolveToAddresses();
  return std::nullopt;
}

auto AddIngressNodesOnBehalfOfUsers(const Entities& ingress_nodes) {
  return [&ingress_nodes](const EntityRef& entity) -> Resolution {
    if (!IsA(entity, kEntityTypeUser)) return std::nullopt;
    Entities out;
    out.reserve(1 + ingress_nodes.size());
    out.push_back(entity);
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

// The resolution of one side of a step's policies, kept while the next policies have the same
// side: a step's input comes in runs of policies derived from one, which share the side that was
// not expanded, so the resolution, the subjects and their hashes are built once per run. A side
// is the same when it has the same entity and the same service list.
template <class ResolveFn>
class SideResolution {
 public:
  explicit SideResolution(const ResolveFn& resolve) : resolve_(resolve) {}

  // Makes side the one resolved.
  void Resolve(const Subject& side) {
    if (side_ && side.entity.get() == side_->entity.get() &&
        SameServiceList(side.services, side_->services)) {
      return;
    }
    side_ = side;
    resolution_ = resolve_(side.entity);
    itself_ = SideResolvesToItself(side, resolution_);
    expanded_ = false;
  }

  bool ResolvesToItself() const { return itself_; }

  // The side's subjects over the resolved entities.
  std::span<const Subject> Subjects() {
    Expand();
    return subjects_.items();
  }
  std::span<const std::optional<std::size_t>> Hashes() {
    Expand();
    return hashes_;
  }

 private:
  void Expand() {
    if (expanded_) return;
    subjects_ = ExpandSide(*side_, resolution_);
    hashes_.clear();
    for (const Subject& subject : subjects_)
      hashes_.push_back(UniquePolicies::SubjectHash(subject));
    expanded_ = true;
  }

  const ResolveFn& resolve_;
  std::optional<Subject> side_;
  Resolution resolution_;
  bool itself_ = false;
  bool expanded_ = false;
  security::Subjects subjects_;
  std::vector<std::optional<std::size_t>> hashes_;
};

// A side that is not expanded: the subject itself and its hash.
struct OneSide {
  explicit OneSide(const Subject& side) : subject(side), hash(UniquePolicies::SubjectHash(side)) {}
  std::span<const Subject> Subjects() const { return {&subject, 1}; }
  std::span<const std::optional<std::size_t>> Hashes() const { return {&hash, 1}; }

  const Subject& subject;
  std::optional<std::size_t> hash;
};

enum class ResolvedSide { kSrc, kDst };

// Every policy expanded over what resolve gives for one side's entity, added unique; a policy
// that derives itself unchanged is kept as it is.
template <class List, class Resolve>
Policies ResolveSide(List&& policies, ResolvedSide side, const Resolve& resolve) {
  SideResolution<Resolve> resolution(resolve);
  return ExpandEach(std::forward<List>(policies), [&](auto&& p, UniquePolicies& out) {
    resolution.Resolve(side == ResolvedSide::kSrc ? p->src : p->dst);
    if (DerivesItself(*p, p->is_bidirectional) && resolution.ResolvesToItself()) {
      out.Add(std::forward<decltype(p)>(p));
    } else if (side == ResolvedSide::kSrc) {
      const OneSide dst(p->dst);
      out.AddHashedPairs(*p, resolution.Subjects(), resolution.Hashes(), dst.Subjects(),
                         dst.Hashes(), p->is_bidirectional);
    } else {
      const OneSide src(p->src);
      out.AddHashedPairs(*p, src.Subjects(), src.Hashes(), resolution.Subjects(),
                         resolution.Hashes(), p->is_bidirectional);
    }
  });
}

template <class List, class Resolve>
Policies ResolveBoth(List&& policies, const Resolve& src, const Resolve& dst) {
  SideResolution<Resolve> srcs(src);
  SideResolution<Resolve> dsts(dst);
  return ExpandEach(std::forward<List>(policies), [&](auto&& p, UniquePolicies& out) {
    srcs.Resolve(p->src);
    dsts.Resolve(p->dst);
    if (DerivesItself(*p, p->is_bidirectional) && srcs.ResolvesToItself() &&
        dsts.ResolvesToItself()) {
      out.Add(std::forward<decltype(p)>(p));
    } else {
      out.AddHashedPairs(*p, srcs.Subjects(), srcs.Hashes(), dsts.Subjects(), dsts.Hashes(),
                         p->is_bidirectional);
    }
  });
}

constexpr auto kExpandPolicyDirection = [](auto&& p, UniquePolicies& out) {
  if (!p->is_bidirectional && DerivesItself(*p, false)) {
    out.Add(std::forward<decltype(p)>(p));
    return;
  }
  out.AddDerived(*p, p->src, p->dst, false);
  if (p->is_bidirectional) out.AddDerived(*p, p->dst, p->src, false);
};

// Subject::ExpandServices for one side of the policies of a step. Policies derived from each
// other share their service lists, so the one-service lists of the last list met are built once
// and serve every policy that carries it; the subjects go into a vector kept for the step.
class ServiceExpansion {
 public:
  const Subjects& Of(const Subject& side) {
    subjects_.items().clear();
    if (side.services.empty()) {
      subjects_.push_back(side);
      return subjects_;
    }
    // The list held here keeps its vector alive, so the same address is the same list.
    if (!SameServiceList(side.services, list_)) {
      list_ = side.services;
      singles_.clear();
      for (const ServiceRef& service : list_) singles_.push_back(Services::Present({service}));
    }
    for (const Services& single : singles_) {
      subjects_.push_back(Subject{.entity = side.entity, .services = single});
    }
    return subjects_;
  }

 private:
  Services list_;
  std::vector<Services> singles_;
  Subjects subjects_;
};

auto ExpandPolicyServices() {
  return
      [src = ServiceExpansion(), dst = ServiceExpansion()](auto&& p, UniquePolicies& out) mutable {
        // A side without services is taken whole, one with a single service gives itself again.
        if (p->src.services.size() <= 1 && p->dst.services.size() <= 1 &&
            DerivesItself(*p, p->is_bidirectional)) {
          out.Add(std::forward<decltype(p)>(p));
        } else {
          out.AddPairs(*p, src.Of(p->src).items(), dst.Of(p->dst).items(), p->is_bidirectional);
        }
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

Policies Policies::ExpandDirection() const& { return ExpandEach(*this, kExpandPolicyDirection); }
Policies Policies::ExpandDirection() && {
  return ExpandEach(std::move(*this), kExpandPolicyDirection);
}

Policies Policies::ExpandServices() const& { return ExpandEach(*this, ExpandPolicyServices()); }
Policies Policies::ExpandServices() && {
  return ExpandEach(std::move(*this), ExpandPolicyServices());
}

Policies Policies::ExpandIngress(const Entities& ingress_nodes) const {
  UniquePolicies out(*this);
  for (const PolicyRef& policy : items_) out.AddAll(policy->ExpandWithSrcEntities(ingress_nodes));
  return out.Take();
}

Policies Policies::ResolveSrc(const Resolver& resolver) const {
  return ResolveSide(*this, ResolvedSide::kSrc, FromResolver(resolver));
}

Policies Policies::ResolveEntities(const Resolver& src, const Resolver& dst) const {
  return ResolveBoth(*this, FromResolver(src), FromResolver(dst));
}

Policies Policies::ResolveSrcGroupsToUsers() const {
  return ResolveSide(*this, ResolvedSide::kSrc, ResolveGroupsToUsers);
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

Policies Policies::ResolveDstNetworksToNodes(const DynamicMembershipGraph* graph) const {
  return ResolveSide(*this, ResolvedSide::kDst, ResolveNetworksToNodesWithGraph(graph));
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

Policies Policies::ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) const& {
  const auto resolve = ResolveCollectionEntityWithGraph(graph);
  return ResolveBoth(*this, resolve, resolve);
}
Policies Policies::ResolveCollectionsToEntities(const DynamicMembershipGraph* graph) && {
  const auto resolve = ResolveCollectionEntityWithGraph(graph);
  return ResolveBoth(std::move(*this), resolve, resolve);
}

}  // namespace cv::security
