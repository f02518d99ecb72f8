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
  return side == Side::kSrc ? policy->src : policy->dst;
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
  const auto* node = EntityAs<Node>(subject.entity.get());
  return node != nullptr && node->is_self;
}

Policies WhereTypeIs(const Policies& policies, Side side, const std::vector<EntityType>& types) {
  return WhereSide(policies, side, [&](const Subject& s) {
    return s.entity && std::find(types.begin(), types.end(), s.entity->EntityType()) != types.end();
  });
}

Policies WhereAbsentOrTypeIs(const Policies& policies, Side side,
                             const std::vector<std::string>& ids) {
  return WhereSide(policies, side, [&](const Subject& s) {
    return s.services.IsAbsent() || s.services.ContainsAnyID(ids);
  });
}

// A policy between one node or network and itself, or between a network and a node attached
// to it (either way round).
bool SameOrAttached(const Policy& p) {
  const auto* src_node = EntityAs<Node>(p.src.entity.get());
  const auto* dst_node = EntityAs<Node>(p.dst.entity.get());
  const auto* src_network = EntityAs<Network>(p.src.entity.get());
  const auto* dst_network = EntityAs<Network>(p.dst.entity.get());
  if (src_node != nullptr && dst_node != nullptr) return src_node->id == dst_node->id;
  if (src_network != nullptr && dst_network != nullptr) return src_network->id == dst_network->id;
  if (src_network != nullptr && dst_node != nullptr) {
    return src_network->nodes_by_id.contains(dst_node->id);
  }
  if (src_node != nullptr && dst_network != nullptr) {
    return src_node->networks_by_id.contains(dst_network->id);
  }
  return false;
}

}  // namespace

Policies Policies::WhereSrcEntityIsA(const std::vector<EntityType>& types) const {
  return WhereTypeIs(*this, Side::kSrc, types);
}
Policies Policies::WhereDstEntityIs(const Entities& entities) const {
  return WhereSide(*this, Side::kDst,
                   [&](const Subject& s) { return IsOneOf(s.entity, entities); });
}
Policies Policies::WhereAnyEntityIs(const Entities& entities) const {
  return Filter([&](const PolicyRef& p) {
    return p && (IsOneOf(p->src.entity, entities) || IsOneOf(p->dst.entity, entities));
  });
}

Policies Policies::WhereSrcEntityIsThisNode() const {
  return WhereSide(*this, Side::kSrc, IsThisNode);
}
Policies Policies::WhereSrcServiceIs(const Services& services) const {
  return WhereSide(*this, Side::kSrc,
                   [&](const Subject& s) { return s.services.ContainsAny(services); });
}
Policies Policies::WhereSrcServiceTypeIs(const std::vector<std::string>& ids) const {
  return WhereSide(*this, Side::kSrc,
                   [&](const Subject& s) { return s.services.ContainsAnyID(ids); });
}
Policies Policies::WhereSrcServiceIsAbsentOrTypeIs(const std::vector<std::string>& ids) const {
  return WhereAbsentOrTypeIs(*this, Side::kSrc, ids);
}
Policies Policies::WhereDifferentSrcAndDstEntities() const {
  return Filter([](const PolicyRef& p) {
    return p && !SameEntityID(p->src.entity.get(), p->dst.entity.get());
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
