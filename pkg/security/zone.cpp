#include "pkg/security/zone.h"

#include <fmt/format.h>

#include "pkg/security/network.h"
#include "pkg/security/security_object_sort.h"

namespace cv::security {

std::string Zone::Dump() const {
  std::string out = fmt::format("Zone {}:\n", name);
  if (!in_zones_by_id.empty())
    out += fmt::format("  In Zones: {}\n", JoinEntityNames(in_zones_by_id));
  if (!zones_by_id.empty()) out += fmt::format("  Zones: {}\n", JoinEntityNames(zones_by_id));
  if (!networks_by_id.empty())
    out += fmt::format("  Networks: {}\n", JoinEntityNames(networks_by_id));
  return out;
}

std::string Zone::String() const { return fmt::format("{}:{}", kEntityTypeZone.String(), name); }

bool Zone::IsInZone(const Zone& zone) const { return in_zones_by_id.contains(zone.id); }

base::Json Zone::SecurityObject() const {
  return SelectorRecordObject(*this, "inZoneIds", in_zone_ids);
}

}  // namespace cv::security
