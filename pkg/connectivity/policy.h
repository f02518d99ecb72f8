// The compiled connectivity policy of the local node: the targets it can reach and the routes
// between node pairs that the accepted security manifest allows, with their status. The
// connectivity component builds these records; the resolved policy snapshot embeds them. Plain
// values: a copy (or Clone) shares nothing with its source.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/traffic_selector.h"

namespace cv::connectivity {

// The enumerations are texts: records may carry a value outside their vocabulary, which the
// status functions read as "unknown".
using ConnectivityClass = std::string;
inline constexpr std::string_view kConnectivityClassPermanent = "permanent";
inline constexpr std::string_view kConnectivityClassSelectable = "selectable";

using ConnectivityAvailability = std::string;
inline constexpr std::string_view kConnectivityAvailabilityAvailable = "available";
inline constexpr std::string_view kConnectivityAvailabilityUnavailable = "unavailable";
inline constexpr std::string_view kConnectivityAvailabilityBlocked = "blocked";
inline constexpr std::string_view kConnectivityAvailabilityUnverified = "unverified";

using ConnectivityActivation = std::string;
inline constexpr std::string_view kConnectivityActivationActive = "active";
inline constexpr std::string_view kConnectivityActivationPartial = "partial";
inline constexpr std::string_view kConnectivityActivationInactive = "inactive";

using EffectiveTargetStatus = std::string;
inline constexpr std::string_view kEffectiveTargetStatusBlocked = "blocked";
inline constexpr std::string_view kEffectiveTargetStatusUnverified = "unverified";
inline constexpr std::string_view kEffectiveTargetStatusUnavailable = "unavailable";
inline constexpr std::string_view kEffectiveTargetStatusActive = "active";
inline constexpr std::string_view kEffectiveTargetStatusPartial = "partial";
inline constexpr std::string_view kEffectiveTargetStatusInactive = "inactive";
inline constexpr std::string_view kEffectiveTargetStatusUnknown = "unknown";

using EffectiveRouteStatus = std::string;
inline constexpr std::string_view kEffectiveRouteStatusBlocked = "blocked";
inline constexpr std::string_view kEffectiveRouteStatusUnverified = "unverified";
inline constexpr std::string_view kEffectiveRouteStatusUnavailable = "unavailable";
inline constexpr std::string_view kEffectiveRouteStatusPermanent = "permanent";
inline constexpr std::string_view kEffectiveRouteStatusActive = "active";
inline constexpr std::string_view kEffectiveRouteStatusAvailable = "available";
inline constexpr std::string_view kEffectiveRouteStatusInactive = "inactive";
inline constexpr std::string_view kEffectiveRouteStatusUnknown = "unknown";

struct PolicyRouteService {
  std::string id;
  std::string protocol;
  std::uint16_t port = 0;

  friend bool operator==(const PolicyRouteService&, const PolicyRouteService&) = default;
};

// A manifest policy that produced a route.
struct PolicyReference {
  std::string id;
  int manifest_index = 0;  // the policy's position in the manifest
  std::string summary;

  friend bool operator==(const PolicyReference&, const PolicyReference&) = default;
};

// A compile or resolution finding.
struct Diagnostic {
  std::string code;
  std::string message;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Why a target or route has its status.
struct ConnectivityStatusReason {
  std::string code;
  std::string message;

  friend bool operator==(const ConnectivityStatusReason&,
                         const ConnectivityStatusReason&) = default;
};

struct LocalNetworkCandidate {
  std::string network_id;
  std::string network_type;
  std::vector<RouteID> route_ids;
  bool has_permanent_local_effect = false;

  friend bool operator==(const LocalNetworkCandidate&, const LocalNetworkCandidate&) = default;
};

// One destination that this node can reach.
struct Target {
  TargetID id;
  std::string label;
  SubjectRef dst;
  std::string destination_network_type;  // when the destination is a network
  std::vector<SubjectRef> eligible_sources;
  std::map<SubjectRef, std::string> eligible_source_names;  // display names, may be empty
  ConnectivityAvailability availability;
  ConnectivityActivation activation;
  std::optional<ConnectivityStatusReason> status_reason;

  // The availability when it rules the target out, else the activation; "unknown" for values
  // outside the vocabulary.
  EffectiveTargetStatus EffectiveStatus() const;

  friend bool operator==(const Target&, const Target&) = default;
};

// One compiled route between two nodes.
struct PolicyRoute {
  RouteID id;
  std::string src_node_id;
  std::string dst_node_id;
  SubjectRef src;
  SubjectRef dst;
  std::string destination_network_name;
  std::string destination_network_type;
  std::vector<PolicyRouteService> src_services;
  std::vector<PolicyRouteService> dst_services;
  TargetID target_id;  // the target the route belongs to
  std::vector<base::Prefix> src_prefixes;
  std::vector<base::Prefix> dst_prefixes;
  std::vector<base::Prefix> packet_src_prefixes;
  std::vector<base::Prefix> packet_dst_prefixes;
  std::string source_network_mode;  // "reachable" or "private" in manifests
  TrafficSelector traffic_selector;
  ConnectivityClass connectivity_class;
  std::vector<PolicyReference> policies;
  ConnectivityAvailability availability;
  std::vector<RouteID> blocked_by;
  bool active = false;

  // The availability when it rules the route out; for an available route "permanent" or
  // "inactive" (any class but "selectable"), "active" or "available" (selectable), as the
  // route is active or not.
  EffectiveRouteStatus EffectiveStatus() const;

  friend bool operator==(const PolicyRoute&, const PolicyRoute&) = default;
};

// The manifest compiled for the local node.
struct CompiledPolicy {
  std::string local_node_id;
  std::vector<Target> targets;
  std::vector<PolicyRoute> routes;
  std::vector<LocalNetworkCandidate> local_networks;
  std::vector<Diagnostic> diagnostics;

  // A deep copy; the records hold only values, so this is the copy itself, named for callers
  // that hand out copies of a shared instance.
  CompiledPolicy Clone() const { return *this; }

  friend bool operator==(const CompiledPolicy&, const CompiledPolicy&) = default;
};

}  // namespace cv::connectivity
