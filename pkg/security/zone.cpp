#include "pkg/security/zone.h"

#include <fmt/format.h>

#include "pkg/security/network.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {

std::string Zone::Dump() const {
  std::string out = fmt::format("Zone {}:\n", Name);
  if (!InZonesByID.empty()) out += fmt::format("  In Zones: {}\n", JoinEntityNames(InZonesByID));
  if (!ZonesByID.empty()) out += fmt::format("  Zones: {}\n", JoinEntityNames(ZonesByID));
  if (!NetworksByID.empty()) out += fmt::format("  Networks: {}\n", JoinEntityNames(NetworksByID));
  return out;
}

std::string Zone::String() const { return fmt::format("{}:{}", kEntityTypeZone.String(), Name); }

bool Zone::IsInZone(const Zone& zone) const { return InZonesByID.contains(zone.ID); }

base::Json Zone::SecurityObject() const {
  return SelectorRecordObject(*this, "inZoneIds", InZoneIDs);
}

}  // namespace cv::security
