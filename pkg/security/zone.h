// Zone: a grouping of networks, designated by id or name. Zones nest: in_zone_ids names the zones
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
  std::string id;
  std::string name;
  std::string origin;
  std::vector<std::string> in_zone_ids;
  Selectors include;
  Selectors exclude;
  RecordsByID<Zone> in_zones_by_id;     // containing zones
  RecordsByID<Zone> zones_by_id;        // member zones
  RecordsByID<Network> networks_by_id;  // networks directly in the zone

  std::string Dump() const override;
  std::string_view EntityID() const override { return id; }
  std::string_view EntityName() const override { return name; }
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
