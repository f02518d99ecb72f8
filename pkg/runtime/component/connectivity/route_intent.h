// One reason to want one route (a route intent), its kinds and priorities, and the order in
// which intents win over one another.
#pragma once

#include <string>
#include <string_view>

#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/resolved_policy.h"

namespace cv::component::connectivity {

using ::cv::connectivity::RouteID;
using ::cv::connectivity::TargetID;

using RouteIntentKind = std::string;
inline constexpr std::string_view kRouteIntentKindPermanent = "permanent";
inline constexpr std::string_view kRouteIntentKindSource = "source";  // a user's selection here
// A controller's request that this node accept a source node's traffic.
inline constexpr std::string_view kRouteIntentKindDestination = "destination";

// Priorities: a permanent intent has this one; a source intent this base plus the selection's
// position; a destination intent the request's position.
inline constexpr int kPermanentRouteIntentPriority = 1000000;
inline constexpr int kSourceRouteIntentPriorityBase = 10000;

// One reason to want one route. (The flags a route ends up with are a connectivity::RouteIntent.)
struct RouteIntentEntry {
  RouteID route_id;
  TargetID target_id;  // the selected or requested target; empty for a permanent intent
  RouteIntentKind kind;
  int priority = 0;
  int order = 0;  // 0 for a permanent intent, else the selection's or request's position

  // The flag its kind sets: PermanentRoute, LocalSelection or RemoteRequest; none for another
  // kind.
  ::cv::connectivity::RouteIntent Flags() const;

  friend bool operator==(const RouteIntentEntry&, const RouteIntentEntry&) = default;
};

// -1, 0 or 1: by kind rank (permanent 3, source 2, destination 1, any other 0), then priority,
// then route id byte-wise.
int CompareRouteIntentPriority(const RouteIntentEntry& a, const RouteIntentEntry& b);
// CompareRouteIntentPriority, then the kind texts, then order. Lists sort ascending by it, the
// least important first; of two intents the greater wins.
int CompareRouteIntents(const RouteIntentEntry& a, const RouteIntentEntry& b);

}  // namespace cv::component::connectivity
