// Network: an address range reachable through the overlay, attached to nodes, grouped in zones
// and possibly reachable via other networks. Its own Services restrict what is reachable through
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"
#include "pkg/security/services.h"

namespace cv::security {

struct Node;
struct Zone;

struct Network final : Entity {
  std::string id;
  std::string name;
  std::string address;                 // the first of addresses, or empty
  std::vector<std::string> addresses;  // normalised at import when they parse
  std::optional<std::string> type;
  std::string origin;
  std::vector<std::string> reachable_via_ids;
  RecordsByID<Network> reachable_via_by_id;  // recorded on this side only
  Selectors reachable_via_include;
  Selectors reachable_via_exclude;
  security::Services services;
  std::vector<std::string> in_zone_ids;
  RecordsByID<Zone> in_zones_by_id;
  RecordsByID<Node> nodes_by_id;  // attached nodes

  std::string Dump() const override;
  std::string_view EntityID() const override { return id; }
  std::string_view EntityName() const override { return name; }
  static constexpr security::EntityType kType = kEntityTypeNetwork;
  security::EntityType EntityType() const override { return kType; }
  // "net:" and the name.
  std::string String() const override;

  bool IsInZone(const Zone& zone) const;
  bool IsAttachedTo(const Node& node) const;
  // The attached nodes, in table order.
  Entities ResolveToNodes() const;
  // One address entity per normalised address, in that order.
  Entities ResolveToAddresses() const;
  // The networks this one is reachable via, sorted by name.
  std::vector<const Network*> ReachableViaList() const;
  // Addresses (or, when empty, Address) masked, de-duplicated and sorted as NewNetAddrs does;
  // the unnormalised list when an entry does not parse or there is none.
  std::vector<std::string> NormalizedAddresses() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
