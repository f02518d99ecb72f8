// RouteIntentTable: the intents one build collects, by route position: the strongest intent of
// each route, and the flags of all its intents OR-ed. A route's strongest intent is the greatest
// by CompareRouteIntentPriority; of equals the first added.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/component/connectivity/route_intent.h"

namespace cv::component::connectivity {

// An intent with the position of its route, the one its id leads to.
struct PositionedIntent {
  const RouteIntentEntry* intent = nullptr;
  std::size_t route_index = 0;
};

class RouteIntentTable {
 public:
  // routes routes, none with an intent.
  void Reset(std::size_t routes);

  // Adds an intent of the route at this position: its flags merged into the route's, the intent
  // held as the route's strongest when it is. lasting outlives the table (an intent of the
  // policy's index); entry is kept here when held.
  void AddLasting(std::size_t route_index, const RouteIntentEntry& lasting,
                  ::cv::connectivity::RouteIntent flags);
  void Add(std::size_t route_index, RouteIntentEntry entry);

  // By route position: the strongest intent (null: none) and the flags.
  std::span<const RouteIntentEntry* const> strongest() const { return strongest_; }
  std::span<const ::cv::connectivity::RouteIntent> flags() const { return flags_; }

 private:
  // Merges flags into the route's; whether entry would be its strongest.
  bool Merge(std::size_t route_index, const RouteIntentEntry& entry,
             ::cv::connectivity::RouteIntent flags);

  std::vector<const RouteIntentEntry*> strongest_;
  std::vector<::cv::connectivity::RouteIntent> flags_;
  std::deque<RouteIntentEntry> added_;  // the held intents made by Add, in place until Reset
};

}  // namespace cv::component::connectivity
