// Zone: a grouping of networks, designated by id or name. Zones nest: InZoneIDs names the zones
// that contain this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct Network;

struct Zone final : Entity {
  std::string ID;
  std::string Name;
  std::string Origin;
  std::vector<std::string> InZoneIDs;
  Selectors Include;
  Selectors Exclude;
  RecordsByID<Zone> InZonesByID;      // containing zones
  RecordsByID<Zone> ZonesByID;        // member zones
  RecordsByID<Network> NetworksByID;  // networks directly in the zone

  std::string Dump() const override;
  std::string_view EntityID() const override { return ID; }
  std::string_view EntityName() const override { return Name; }
  static constexpr security::EntityType kType = kEntityTypeZone;
  security::EntityType EntityType() const override { return kType; }
  // "zone:" and the name.
  std::string String() const override;

  bool IsInZone(const Zone& zone) const;
  // The zone's networks and those of every zone nested in it, each once. Ends on a cycle.
  Entities ResolveToNetworks() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
