#include "pkg/security/policy.h"

#include <fmt/format.h>

#include <vector>

#include "base/json_fields.h"
#include "pkg/security/policy_derive.h"

namespace cv::security {
namespace {

bool SameWindowBound(const PolicyDate& a, const PolicyDate& b) {
  if (!a || !b) return !a && !b;
  return a == b || a->Equal(b.get());
}

// Whether the source network mode belongs in the request and canonical forms: it only means
// something for a network or zone source.
bool SourceCarriesNetworkMode(const Subject& src) {
  return src.Type() == kEntityTypeNetwork.String() || src.Type() == kEntityTypeZone.String();
}

}  // namespace

std::string_view NormalizedConnectivityClass(std::string_view connectivity_class) {
  if (connectivity_class == kPolicyConnectivityClassSelectable) {
    return kPolicyConnectivityClassSelectable;
  }
  return kPolicyConnectivityClassPermanent;
}

msg::ManifestPolicy Policy::Export() const {
  msg::ManifestPolicy out;
  out.id = ID;
  out.origin = Origin;
  out.src = Src.Export();
  out.dst = Dst.Export();
  out.is_bidirectional = IsBidirectionalOpt;
  out.is_enabled = IsEnabledOpt;
  if (ValidFromDate) out.valid_from_date = ValidFromDate->Time();
  if (ValidUntilDate) out.valid_until_date = ValidUntilDate->Time();
  out.connectivity_class = std::string(NormalizedConnectivityClass(ConnectivityClass));
  if (SourceCarriesNetworkMode(Src)) out.source_network_mode = SourceNetworkMode;
  return out;
}

base::Json Policy::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("src", Src.SecurityObject());
  writer.Field("dst", Dst.SecurityObject());
  writer.Field("id", ID.Text());
  writer.Field("connectivityClass", NormalizedConnectivityClass(ConnectivityClass));
  writer.Field("origin", Origin.Text());
  if (SourceCarriesNetworkMode(Src)) writer.Field("sourceNetworkMode", SourceNetworkMode.Text());
  writer.OmitEmpty("isBidirectional", IsBidirectional);
  if (!IsEnabled) writer.Field("isEnabled", false);
  if (ValidFromDate) writer.Field("validFromDate", *ValidFromDate);
  if (ValidUntilDate) writer.Field("validUntilDate", *ValidUntilDate);
  return out;
}

std::string Policy::String() const {
  std::vector<std::string> flags;
  if (IsBidirectional) flags.emplace_back("bidirectional");
  if (!IsEnabled) flags.emplace_back("disabled");
  if (ValidFromDate) flags.push_back("from " + ValidFromDate->String());
  if (ValidUntilDate) flags.push_back("until " + ValidUntilDate->String());
  std::string suffix;
  if (!flags.empty()) suffix = fmt::format(" ({})", fmt::join(flags, ", "));
  return fmt::format("{} -> {}{}", Src.String(), Dst.String(), suffix);
}

bool EqualsDerived(const Policy& member, const Policy& from, const Subject& src, const Subject& dst,
                   bool bidirectional) {
  return member.Src.Equal(src) && member.Dst.Equal(dst) && member.Origin == from.Origin &&
         member.SourceNetworkMode == from.SourceNetworkMode &&
         (member.ConnectivityClass == from.ConnectivityClass ||
          NormalizedConnectivityClass(member.ConnectivityClass) ==
              NormalizedConnectivityClass(from.ConnectivityClass)) &&
         member.IsBidirectional == bidirectional && member.IsEnabled == from.IsEnabled &&
         SameWindowBound(member.ValidFromDate, from.ValidFromDate) &&
         SameWindowBound(member.ValidUntilDate, from.ValidUntilDate);
}

// A derived policy copies every compared field but its subjects and direction from the policy
// it derives from, so comparing with other is comparing with a derivation of other.
bool Policy::Equal(const Policy& other) const {
  return EqualsDerived(*this, other, other.Src, other.Dst, other.IsBidirectional);
}

bool Policy::HasTimeDependentActivity() const {
  if (!IsEnabled) return false;
  if (!ValidFromDate && !ValidUntilDate) return false;
  if (!ValidFromDate || !ValidUntilDate) return true;
  return ValidFromDate->Time() < ValidUntilDate->Time();
}

bool Policy::IsCoveredBy(const Policy& other) const {
  if (SourceNetworkMode != other.SourceNetworkMode ||
      NormalizedConnectivityClass(ConnectivityClass) !=
          NormalizedConnectivityClass(other.ConnectivityClass)) {
    return false;
  }
  if (IsBidirectional == other.IsBidirectional) {
    return Src.IsCoveredBy(other.Src) && Dst.IsCoveredBy(other.Dst);
  }
  if (IsBidirectional) return false;
  return (Src.IsCoveredBy(other.Src) && Dst.IsCoveredBy(other.Dst)) ||
         (Src.IsCoveredBy(other.Dst) && Dst.IsCoveredBy(other.Src));
}

}  // namespace cv::security
