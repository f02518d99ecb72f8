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
  return Policy{.ID = from.ID,
                .Origin = from.Origin,
                .Src = src,
                .Dst = dst,
                .SourceNetworkMode = from.SourceNetworkMode,
                .ConnectivityClass = from.ConnectivityClass,
                .IsBidirectionalOpt = std::nullopt,
                .IsBidirectional = bidirectional,
                .IsEnabledOpt = std::nullopt,
                .IsEnabled = from.IsEnabled,
                .ValidFromDate = from.ValidFromDate,
                .ValidUntilDate = from.ValidUntilDate,
                .indexed_hash = {}};
}

PolicyRef DerivePolicy(const Policy& from, const Subject& src, const Subject& dst,
                       bool bidirectional) {
  return std::make_shared<Policy>(Derivation(from, src, dst, bidirectional));
}

namespace {

Policies Pairs(const Policy& from, const Subjects& srcs, const Subjects& dsts) {
  UniquePolicies out;
  out.AddPairs(from, srcs.items(), dsts.items(), from.IsBidirectional);
  return out.Take();
}

}  // namespace

PolicyRef Policy::CloneWithSubjects(const Subject& src, const Subject& dst) const {
  return DerivePolicy(*this, src, dst, IsBidirectional);
}

PolicyRef Policy::RemoveServices() const {
  return DerivePolicy(*this, Src.RemoveServices(), Dst.RemoveServices(), IsBidirectional);
}

PolicyRef Policy::MakeBidirectional() const { return DerivePolicy(*this, Src, Dst, true); }

PolicyRef Policy::MakeUnidirectional() const { return DerivePolicy(*this, Src, Dst, false); }

PolicyRef Policy::SwapSrcAndDst() const { return DerivePolicy(*this, Dst, Src, IsBidirectional); }

Policies Policy::ExpandDirection() const {
  UniquePolicies out;
  out.AddDerived(*this, Src, Dst, false);
  if (IsBidirectional) out.AddDerived(*this, Dst, Src, false);
  return out.Take();
}

Policies Policy::ExpandServices() const {
  return Pairs(*this, Src.ExpandServices(), Dst.ExpandServices());
}

Policies Policy::ExpandWithEntities(const Entities& src, const Entities& dst) const {
  return Pairs(*this, Src.ExpandWithEntities(src), Dst.ExpandWithEntities(dst));
}

Policies Policy::ExpandWithSrcEntities(const Entities& src) const {
  return Pairs(*this, Src.ExpandWithEntities(src), Subjects{Dst});
}

Policies Policy::ExpandWithDstEntities(const Entities& dst) const {
  return Pairs(*this, Subjects{Src}, Dst.ExpandWithEntities(dst));
}

}  // namespace cv::security
