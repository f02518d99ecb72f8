// The expansions of one policy into narrower ones. Every copy carries the expanded policy's id,
// origin, mode, class, enabled flag in effect and window; the raw flags stay absent, so a copy
// never exports as if the controller had sent it.
#include <memory>
#include <optional>

#include "pkg/security/policies.h"
#include "pkg/security/policy_derive.h"
#include "pkg/security/policy_unique.h"
#include "pkg/security/subjects.h"

namespace cv::security {

Policy Derivation(const Policy& from, const Subject& src, const Subject& dst, bool bidirectional) {
  return Policy{.id = from.id,
                .origin = from.origin,
                .src = src,
                .dst = dst,
                .source_network_mode = from.source_network_mode,
                .connectivity_class = from.connectivity_class,
                .is_bidirectional_opt = std::nullopt,
                .is_bidirectional = bidirectional,
                .is_enabled_opt = std::nullopt,
                .is_enabled = from.is_enabled,
                .valid_from_date = from.valid_from_date,
                .valid_until_date = from.valid_until_date,
                .indexed_hash = {}};
}

PolicyRef DerivePolicy(const Policy& from, const Subject& src, const Subject& dst,
                       bool bidirectional) {
  return std::make_shared<Policy>(Derivation(from, src, dst, bidirectional));
}

namespace {

Policies Pairs(const Policy& from, const Subjects& srcs, const Subjects& dsts) {
  UniquePolicies out;
  out.AddPairs(from, srcs.items(), dsts.items(), from.is_bidirectional);
  return out.Take();
}

}  // namespace

PolicyRef Policy::CloneWithSubjects(const Subject& src, const Subject& dst) const {
  return DerivePolicy(*this, src, dst, is_bidirectional);
}

PolicyRef Policy::RemoveServices() const {
  return DerivePolicy(*this, src.RemoveServices(), dst.RemoveServices(), is_bidirectional);
}

PolicyRef Policy::MakeBidirectional() const { return DerivePolicy(*this, src, dst, true); }

PolicyRef Policy::MakeUnidirectional() const { return DerivePolicy(*this, src, dst, false); }

PolicyRef Policy::SwapSrcAndDst() const { return DerivePolicy(*this, dst, src, is_bidirectional); }

Policies Policy::ExpandDirection() const {
  UniquePolicies out;
  out.AddDerived(*this, src, dst, false);
  if (is_bidirectional) out.AddDerived(*this, dst, src, false);
  return out.Take();
}

Policies Policy::ExpandServices() const {
  return Pairs(*this, src.ExpandServices(), dst.ExpandServices());
}

Policies Policy::ExpandWithEntities(const Entities& src, const Entities& dst) const {
  return Pairs(*this, this->src.ExpandWithEntities(src), this->dst.ExpandWithEntities(dst));
}

Policies Policy::ExpandWithSrcEntities(const Entities& src) const {
  return Pairs(*this, this->src.ExpandWithEntities(src), Subjects{dst});
}

Policies Policy::ExpandWithDstEntities(const Entities& dst) const {
  return Pairs(*this, Subjects{src}, this->dst.ExpandWithEntities(dst));
}

}  // namespace cv::security
