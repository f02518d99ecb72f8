// The filters of Policies: each keeps, in order, the policies for which its test holds.
#include <algorithm>
#include <utility>
#include <vector>

#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/policies.h"

namespace cv::security {
namespace {

enum class Side { kSrc, kDst };

const Subject& SideOf(const PolicyRef& policy, Side side) {
  return side == Side::kSrc ? policy->Src : policy->Dst;
}

template <class Test>
Policies WhereSide(const Policies& policies, Side side, Test test) {
  return policies.Filter([&](const PolicyRef& p) { return p && test(SideOf(p, side)); });
}

bool IsOneOf(const EntityRef& entity, const Entities& entities) {
  return std::any_of(entities.begin(), entities.end(),
                     [&](const EntityRef& e) { return entity && entity->Equal(e); });
}

bool IsThisNode(const Subject& subject) {
  const auto* node = EntityAs<Node>(subject.Entity.get());
  return node != nullptr && node->IsSelf;
}

Policies WhereTypeIs(const Policies& policies, Side side, const std::vector<EntityType>& types) {
  return WhereSide(policies, side, [&](const Subject& s) {
    return s.Entity && std::find(types.begin(), types.end(), s.Entity->EntityType()) != types.end();
  });
}

Policies WhereAbsentOrTypeIs(const Policies& policies, Side side,
                             const std::vector<std::string>& ids) {
  return WhereSide(policies, side, [&](const Subject& s) {
    return s.Services.IsAbsent() || s.Services.ContainsAnyID(ids);
  });
}

// A policy between one node or network and itself, or between a network and a node attached
// to it (either way round).
bool SameOrAttached(const Policy& p) {
  const auto* src_node = EntityAs<Node>(p.Src.Entity.get());
  const auto* dst_node = EntityAs<Node>(p.Dst.Entity.get());
  const auto* src_network = EntityAs<Network>(p.Src.Entity.get());
  const auto* dst_network = EntityAs<Network>(p.Dst.Entity.get());
  if (src_node != nullptr && dst_node != nullptr) return src_node->ID == dst_node->ID;
  if (src_network != nullptr && dst_network != nullptr) return src_network->ID == dst_network->ID;
  if (src_network != nullptr && dst_node != nullptr) {
    return src_network->NodesByID.contains(dst_node->ID);
  }
  if (src_node != nullptr && dst_network != nullptr) {
    return src_node->NetworksByID.contains(dst_network->ID);
  }
  return false;
}

}  // namespace

Policies Policies::WhereSrcEntityIsA(const std::vector<EntityType>& types) const {
  return WhereTypeIs(*this, Side::kSrc, types);
}

Policies Policies::WhereDstEntityIs(const Entities& entities) const {
  return WhereSide(*this, Side::kDst,
                   [&](const Subject& s) { return IsOneOf(s.Entity, entities); });
}
Policies Policies::WhereAnyEntityIs(const Entities& entities) const {
  return Filter([&](const PolicyRef& p) {
    return p && (IsOneOf(p->Src.Entity, entities) || IsOneOf(p->Dst.Entity, entities));
  });
}

Policies Policies::WhereSrcEntityIsThisNode() const {
  return WhereSide(*this, Side::kSrc, IsThisNode);
}

Policies Policies::WhereSrcServiceIs(const Services& services) const {
  return WhereSide(*this, Side::kSrc,
                   [&](const Subject& s) { return s.Services.ContainsAny(services); });
}

Policies Policies::WhereSrcServiceTypeIs(const std::vector<std::string>& ids) const {
  return WhereSide(*this, Side::kSrc,
                   [&](const Subject& s) { return s.Services.ContainsAnyID(ids); });
}

Policies Policies::WhereSrcServiceIsAbsentOrTypeIs(const std::vector<std::string>& ids) const {
  return WhereAbsentOrTypeIs(*this, Side::kSrc, ids);
}

Policies Policies::WhereDifferentSrcAndDstEntities() const {
  return Filter([](const PolicyRef& p) {
    return p && !SameEntityID(p->Src.Entity.get(), p->Dst.Entity.get());
  });
}

Policies Policies::WhereDifferentSrcAndDstNodesOrNetworksNotAttached() const& {
  return Filter([](const PolicyRef& p) { return p && !SameOrAttached(*p); });
}
Policies Policies::WhereDifferentSrcAndDstNodesOrNetworksNotAttached() && {
  std::erase_if(items_, [](const PolicyRef& p) { return !p || SameOrAttached(*p); });
  return std::move(*this);
}

Policies Policies::Where(const std::function<bool(const PolicyRef&)>& pred) const {
  return Filter(pred);
}

}  // namespace cv::security
