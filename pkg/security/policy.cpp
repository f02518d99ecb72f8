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
  out.id = id;
  out.origin = origin;
  out.src = src.Export();
  out.dst = dst.Export();
  out.is_bidirectional = is_bidirectional_opt;
  out.is_enabled = is_enabled_opt;
  if (valid_from_date) out.valid_from_date = valid_from_date->Time();
  if (valid_until_date) out.valid_until_date = valid_until_date->Time();
  out.connectivity_class = std::string(NormalizedConnectivityClass(connectivity_class));
  if (SourceCarriesNetworkMode(src)) out.source_network_mode = source_network_mode;
  return out;
}

base::Json Policy::SecurityObject() const {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("src", src.SecurityObject());
  writer.Field("dst", dst.SecurityObject());
  writer.Field("id", id.Text());
  writer.Field("connectivityClass", NormalizedConnectivityClass(connectivity_class));
  writer.Field("origin", origin.Text());
  if (SourceCarriesNetworkMode(src)) writer.Field("sourceNetworkMode", source_network_mode.Text());
  writer.OmitEmpty("isBidirectional", is_bidirectional);
  if (!is_enabled) writer.Field("isEnabled", false);
  if (valid_from_date) writer.Field("validFromDate", *valid_from_date);
  if (valid_until_date) writer.Field("validUntilDate", *valid_until_date);
  return out;
}

std::string Policy::String() const {
  std::vector<std::string> flags;
  if (is_bidirectional) flags.emplace_back("bidirectional");
  if (!is_enabled) flags.emplace_back("disabled");
  if (valid_from_date) flags.push_back("from " + valid_from_date->String());
  if (valid_until_date) flags.push_back("until " + valid_until_date->String());
  std::string suffix;
  if (!flags.empty()) suffix = fmt::format(" ({})", fmt::join(flags, ", "));
  return fmt::format("{} -> {}{}", src.String(), dst.String(), suffix);
}

bool EqualsDerived(const Policy& member, const Policy& from, const Subject& src, const Subject& dst,
                   bool bidirectional) {
  return member.src.Equal(src) && member.dst.Equal(dst) && member.origin == from.origin &&
         member.source_network_mode == from.source_network_mode &&
         (member.connectivity_class == from.connectivity_class ||
          NormalizedConnectivityClass(member.connectivity_class) ==
              NormalizedConnectivityClass(from.connectivity_class)) &&
         member.is_bidirectional == bidirectional && member.is_enabled == from.is_enabled &&
         SameWindowBound(member.valid_from_date, from.valid_from_date) &&
         SameWindowBound(member.valid_until_date, from.valid_until_date);
}

// A derived policy copies every compared field but its subjects and direction from the policy
// it derives from, so comparing with other is comparing with a derivation of other.
bool Policy::Equal(const Policy& other) const {
  return EqualsDerived(*this, other, other.src, other.dst, other.is_bidirectional);
}

bool Policy::HasTimeDependentActivity() const {
  if (!is_enabled) return false;
  if (!valid_from_date && !valid_until_date) return false;
  if (!valid_from_date || !valid_until_date) return true;
  return valid_from_date->Time() < valid_until_date->Time();
}

bool Policy::IsCoveredBy(const Policy& other) const {
  if (source_network_mode != other.source_network_mode ||
      NormalizedConnectivityClass(connectivity_class) !=
          NormalizedConnectivityClass(other.connectivity_class)) {
    return false;
  }
  if (is_bidirectional == other.is_bidirectional) {
    return src.IsCoveredBy(other.src) && dst.IsCoveredBy(other.dst);
  }
  if (is_bidirectional) return false;
  return (src.IsCoveredBy(other.src) && dst.IsCoveredBy(other.dst)) ||
         (src.IsCoveredBy(other.dst) && dst.IsCoveredBy(other.src));
}

}  // namespace cv::security
