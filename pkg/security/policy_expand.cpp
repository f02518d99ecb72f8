// The expansions of one policy into narrower ones. Every copy carries the expanded policy's id,
// origin, mode, class, enabled flag in effect and window; the raw flags stay absent, so a copy
// never exports as if the controller had sent it.
#include <utility>

#include "pkg/security/policies.h"
#include "pkg/security/subjects.h"

namespace cv::security {
namespace {

PolicyRef Derived(const Policy& from, Subject src, Subject dst, bool bidirectional) {
  auto out = std::make_shared<Policy>();
  out->ID = from.ID;
  out->Origin = from.Origin;
  out->Src = std::move(src);
  out->Dst = std::move(dst);
  out->SourceNetworkMode = from.SourceNetworkMode;
  out->ConnectivityClass = from.ConnectivityClass;
  out->IsBidirectional = bidirectional;
  out->IsEnabled = from.IsEnabled;
  out->ValidFromDate = from.ValidFromDate;
  out->ValidUntilDate = from.ValidUntilDate;
  return out;
}

Policies Pairs(const Policy& from, const Subjects& srcs, const Subjects& dsts) {
  Policies candidates;
  candidates.reserve(srcs.size() * dsts.size());
  for (const Subject& src : srcs) {
    for (const Subject& dst : dsts) {
      candidates.push_back(Derived(from, src, dst, from.IsBidirectional));
    }
  }
  if (candidates.size() <= 1) return candidates;
  Policies out;
  out.AddUnique(candidates);
  return out;
}

}  // namespace

PolicyRef Policy::CloneWithSubjects(const Subject& src, const Subject& dst) const {
  return Derived(*this, src, dst, IsBidirectional);
}

PolicyRef Policy::RemoveServices() const {
  return Derived(*this, Src.RemoveServices(), Dst.RemoveServices(), IsBidirectional);
}

PolicyRef Policy::MakeBidirectional() const { return Derived(*this, Src, Dst, true); }

PolicyRef Policy::MakeUnidirectional() const { return Derived(*this, Src, Dst, false); }

PolicyRef Policy::SwapSrcAndDst() const { return Derived(*this, Dst, Src, IsBidirectional); }

Policies Policy::ExpandDirection() const {
  Policies candidates{Derived(*this, Src, Dst, false)};
  if (IsBidirectional) candidates.push_back(Derived(*this, Dst, Src, false));
  Policies out;
  out.AddUnique(candidates);
  return out;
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
