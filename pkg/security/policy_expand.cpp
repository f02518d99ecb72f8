// The expansions of one policy into narrower ones. Every copy carries the expanded policy's id,
// origin, mode, class, enabled flag in effect and window; the raw flags stay absent, so a copy
// never exports as if the controller had sent it.
#include <memory>

#include "pkg/security/policies.h"
#include "pkg/security/policy_derive.h"
#include "pkg/security/policy_unique.h"
#include "pkg/security/subjects.h"

namespace cv::security {

void DeriveInto(Policy& out, const Policy& from, const Subject& src, const Subject& dst,
                bool bidirectional) {
  out.ID = from.ID;
  out.Origin = from.Origin;
  out.Src = src;
  out.Dst = dst;
  out.SourceNetworkMode = from.SourceNetworkMode;
  out.ConnectivityClass = from.ConnectivityClass;
  out.IsBidirectionalOpt.reset();
  out.IsBidirectional = bidirectional;
  out.IsEnabledOpt.reset();
  out.IsEnabled = from.IsEnabled;
  out.ValidFromDate = from.ValidFromDate;
  out.ValidUntilDate = from.ValidUntilDate;
}

PolicyRef DerivePolicy(const Policy& from, const Subject& src, const Subject& dst,
                       bool bidirectional) {
  auto out = std::make_shared<Policy>();
  DeriveInto(*out, from, src, dst, bidirectional);
  return out;
}

namespace {

Policies Pairs(const Policy& from, const Subjects& srcs, const Subjects& dsts) {
  UniquePolicies out;
  out.AddPairs(from, srcs, dsts, from.IsBidirectional);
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
