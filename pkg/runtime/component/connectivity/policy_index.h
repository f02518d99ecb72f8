// The compiled policy together with what every build works out from it alone: its routes and
// targets by id, the routes of each target, each route's two keys, the few facts of each route
// that a build reads, and which records hold plain build fields. Made once per compile and shared,
// never changed, by the builds until the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/policy.h"
#include "pkg/runtime/component/connectivity/route_intent.h"

namespace cv::component::connectivity {

// The key texts of a route: the compact JSON of its source node, subjects, prefixes, source
// network mode, traffic selector (fallback key only) and connectivity class. Never fails: a
// route whose selector cannot be written as JSON gets a textual rendering of every field.
std::string FallbackKey(const ::cv::connectivity::PolicyRoute& route);
std::string FallbackPathKey(const ::cv::connectivity::PolicyRoute& route);

// A key's number among the distinct keys of its kind in one indexed policy: equal for equal
// texts, and ordered as the texts are.
using FallbackKeyNumber = std::uint32_t;
// The same for the node ids that routes start or end at.
using NodeNumber = std::uint32_t;

// A route's connectivity class and availability as the builds tell them apart.
enum class RouteClass : std::uint8_t { kOther, kPermanent, kSelectable };
enum class RouteAvailabilityWord : std::uint8_t {
  kOther,  // none of the words, or empty
  kAvailable,
  kUnavailable,
  kBlocked,
  kUnverified,
};
RouteAvailabilityWord RouteAvailabilityWordOf(std::string_view availability);
// The word's text; empty for kOther.
std::string_view RouteAvailabilityText(RouteAvailabilityWord word);

struct IndexedPolicy {
  struct RouteKeys {
    std::string fallback_key;
    std::string fallback_path_key;
  };
  // What the builds read of a route, in a few bytes, so that a pass over the routes need not
  // visit their records.
  struct RouteFacts {
    NodeNumber src_node = 0;
    NodeNumber dst_node = 0;
    FallbackKeyNumber fallback_group = 0;  // the number of fallback_key
    FallbackKeyNumber fallback_path = 0;   // the number of fallback_path_key
    RouteClass connectivity_class = RouteClass::kOther;
    RouteAvailabilityWord availability = RouteAvailabilityWord::kOther;
    bool blocked_by_any = false;  // its blocked_by is not empty
    // Its availability is one of the words, and it is inactive and blocked by none: a build
    // puts those back without reading the record.
    bool plain = false;
  };

  ::cv::connectivity::CompiledPolicy policy;
  // Positions in policy.routes and policy.targets; of two with one id the later.
  std::unordered_map<::cv::connectivity::RouteID, std::size_t> routes_by_id;
  std::unordered_map<::cv::connectivity::TargetID, std::size_t> targets_by_id;
  // The positions of each target's routes, in policy order; and the same by the target's
  // position in policy.targets, through RoutesOfTargetAt.
  std::unordered_map<::cv::connectivity::TargetID, std::vector<std::size_t>> routes_by_target;
  std::vector<std::size_t> target_routes;  // target t's from target_route_starts[t] on
  std::vector<std::size_t> target_route_starts{0};
  std::vector<RouteKeys> route_keys;    // by position in policy.routes
  std::vector<RouteFacts> route_facts;  // the same
  // By position: the position the route's id leads to in routes_by_id.
  std::vector<std::uint32_t> route_id_positions;
  // The intent of each permanent route, in policy order, and the position its id leads to: a
  // build holds these rather than making them anew.
  std::vector<RouteIntentEntry> permanent_intents;
  std::vector<std::size_t> permanent_intent_routes;
  // The distinct source and destination node ids of the routes, ascending: a NodeNumber is a
  // position here.
  std::vector<std::string> node_ids;
  // By position in policy.routes, the network forms (valid prefixes masked) of each route's
  // destination prefixes: route i's are dst_forms[dst_form_starts[i]] up to
  // dst_form_starts[i + 1].
  std::vector<base::Prefix> dst_forms;
  std::vector<std::size_t> dst_form_starts{0};
  // A network form (masked, without zone) as plain numbers: equal exactly when the forms are.
  struct FormKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    int bit_len = 0;
    int bits = 0;

    friend bool operator==(const FormKey&, const FormKey&) = default;
  };
  std::vector<FormKey> dst_form_keys;  // by position in dst_forms

  // The node number of this id, or kNoNode when no route starts or ends there.
  static constexpr NodeNumber kNoNode = ~NodeNumber{0};
  NodeNumber NodeNumberOf(std::string_view node_id) const;
  std::span<const base::Prefix> DstFormsOf(std::size_t route_index) const;
  std::span<const FormKey> DstFormKeysOf(std::size_t route_index) const;
  std::span<const std::size_t> RoutesOfTargetAt(std::size_t target_index) const;
  // By position, for a build to put back what it sets without reading the records: whether a
  // target's availability and activation are empty and it has no status reason.
  std::vector<bool> plain_targets;
  std::unordered_map<std::string, FallbackKeyNumber> fallback_paths_by_key;
};

std::shared_ptr<const IndexedPolicy> IndexPolicy(::cv::connectivity::CompiledPolicy policy);

}  // namespace cv::component::connectivity
