// The compiled policy together with what every build works out from it alone: its routes and
// targets by id, the routes of each target, each route's two keys and which records hold plain
// build fields. Made once per compile and shared, never changed, by the builds until the next
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/policy.h"

namespace cv::component::connectivity {

// The key texts of a route: the compact JSON of its source node, subjects, prefixes, source
// network mode, traffic selector (fallback key only) and connectivity class. Never fails: a
// route whose selector cannot be written as JSON gets a textual rendering of every field.
std::string FallbackKey(const ::cv::connectivity::PolicyRoute& route);
std::string FallbackPathKey(const ::cv::connectivity::PolicyRoute& route);

// A key's number among the distinct keys of its kind in one indexed policy: equal for equal
// texts, and ordered as the texts are.
using FallbackKeyNumber = std::uint32_t;

struct IndexedPolicy {
  struct RouteKeys {
    std::string fallback_key;
    std::string fallback_path_key;
    FallbackKeyNumber fallback_group = 0;  // the number of fallback_key
    FallbackKeyNumber fallback_path = 0;   // the number of fallback_path_key
  };

  ::cv::connectivity::CompiledPolicy policy;
  // Positions in policy.routes and policy.targets; of two with one id the later.
  std::unordered_map<::cv::connectivity::RouteID, std::size_t> routes_by_id;
  std::unordered_map<::cv::connectivity::TargetID, std::size_t> targets_by_id;
  // The positions of each target's routes, in policy order; and the same by the target's
  // position in policy.targets.
  std::unordered_map<::cv::connectivity::TargetID, std::vector<std::size_t>> routes_by_target;
  std::vector<std::vector<std::size_t>> routes_by_target_position;
  std::vector<RouteKeys> route_keys;  // by position in policy.routes
  // By position, for a build to put back what it sets without reading the records: a route's
  // availability when it is one of the availability words, the route inactive and blocked by
  // none (else empty); whether a target's availability and activation are empty and it has no
  // status reason.
  std::vector<std::string_view> plain_route_availability;
  std::vector<bool> plain_targets;
  std::unordered_map<std::string, FallbackKeyNumber> fallback_paths_by_key;
};

std::shared_ptr<const IndexedPolicy> IndexPolicy(::cv::connectivity::CompiledPolicy policy);

}  // namespace cv::component::connectivity
