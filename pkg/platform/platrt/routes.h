// The route records of the route manager: wanted and applied routes, what the underlay side
// answers, and the snapshot of applied routes that reports and logs show.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/netip.h"

namespace cv::platrt {

// A destination sent into the active tunnel, towards a next hop inside it.
struct IncludedRoute {
  base::Prefix destination;
  base::Addr next_hop;

  friend bool operator==(const IncludedRoute&, const IncludedRoute&) = default;
};

// An excluded route as resolved and applied: on the underlay interface that reaches it.
struct AppliedExcludedRoute {
  base::Prefix destination;
  std::string interface_name;
  base::Addr source_address;
  base::Addr gateway;  // invalid for an on-link destination

  friend bool operator==(const AppliedExcludedRoute&, const AppliedExcludedRoute&) = default;
};

// "203.0.113.7/32 via 192.168.1.1 dev Ethernet src 192.168.1.20", each part only when set.
std::string ExcludedRouteLogString(const AppliedExcludedRoute& route);

struct UnderlayRoute {
  base::Addr target;
  std::string interface_name;
  base::Addr source_address;
  base::Addr gateway;

  friend bool operator==(const UnderlayRoute&, const UnderlayRoute&) = default;
};

struct UnderlayRouteChange {
  base::Addr target;
  UnderlayRoute previous;
  UnderlayRoute current;
};

struct WatchRouteRequest {
  base::Addr target;
  std::function<void(const UnderlayRouteChange&)> callback;
};

struct IncludedRouteSnapshot {
  std::string destination;
  std::string interface_name;
  std::string next_hop;

  friend bool operator==(const IncludedRouteSnapshot&, const IncludedRouteSnapshot&) = default;
};

struct ExcludedRouteSnapshot {
  std::string destination;
  std::string interface_name;
  std::string gateway;
  std::string source_address;

  friend bool operator==(const ExcludedRouteSnapshot&, const ExcludedRouteSnapshot&) = default;
};

// What is applied now, in applied order.
struct RoutesSnapshot {
  std::vector<IncludedRouteSnapshot> included;
  std::vector<ExcludedRouteSnapshot> excluded;
};

// {"included": [...], "excluded": [...]}, both lists always present; empty texts left out.
void to_json(nlohmann::ordered_json& json, const IncludedRouteSnapshot& route);
void to_json(nlohmann::ordered_json& json, const ExcludedRouteSnapshot& route);
void to_json(nlohmann::ordered_json& json, const RoutesSnapshot& snapshot);

}  // namespace cv::platrt
