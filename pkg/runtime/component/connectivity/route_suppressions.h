// RouteSuppressions: what one build records of the routes it keeps from being active: by
// route id, the routes that suppress it (ascending, distinct, never the route itself) and why a
// fallback election passed it over.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/resolved_policy.h"

namespace cv::component::connectivity {

class RouteSuppressions {
 public:
  using RouteID = ::cv::connectivity::RouteID;
  using Cause = ::cv::connectivity::RouteSuppressionCause;

  // Merges the suppressors into the route's list; an empty id or suppressor counts for nothing.
  void Add(const RouteID& route_id, std::span<const RouteID> suppressors);
  // The route's cause, over any recorded before.
  void SetCause(const RouteID& route_id, Cause cause);

  // By route id, of the routes with a suppressor; resp. with a cause.
  const std::unordered_map<RouteID, std::vector<RouteID>>& suppressed_by() const {
    return suppressed_by_;
  }
  const std::unordered_map<RouteID, Cause>& causes() const { return causes_; }

 private:
  std::unordered_map<RouteID, std::vector<RouteID>> suppressed_by_;
  std::unordered_map<RouteID, Cause> causes_;
};

}  // namespace cv::component::connectivity
