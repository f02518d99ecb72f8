// ResolvedPolicySnapshot: what the connectivity component tells every other component this node
// should do: the peers it needs, the targets, the wanted and usable routes, the local networks
// it forwards for, the user's selection and the problems found. The producer builds a new
// snapshot after each change and hands every consumer its own copy; the snapshot has no lock
// and shares nothing, so a consumer reads its copy from any thread without locking. Queries
// never change the snapshot and return fresh copies in the order of its lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/policy.h"

namespace cv::connectivity {

using PolicyValidity = std::string;
inline constexpr std::string_view kPolicyValidityValid = "valid";
inline constexpr std::string_view kPolicyValidityBlocked = "blocked";
inline constexpr std::string_view kPolicyValidityUnverified = "unverified";

using RouteOperationalState = std::string;
inline constexpr std::string_view kRouteOperationalStateReady = "ready";
inline constexpr std::string_view kRouteOperationalStateInactive = "inactive";
inline constexpr std::string_view kRouteOperationalStateWaitingForPeer = "waitingForPeer";

using RouteSuppressionCause = std::string;
inline constexpr std::string_view kRouteSuppressionCausePreferredPeer = "preferredPeer";
inline constexpr std::string_view kRouteSuppressionCauseFallbackElection = "fallbackElection";

using PeerOnlineState = std::string;
inline constexpr std::string_view kPeerOnlineStateOnline = "online";
inline constexpr std::string_view kPeerOnlineStateOffline = "offline";
inline constexpr std::string_view kPeerOnlineStateUnknown = "unknown";

using PeerLinkState = std::string;
inline constexpr std::string_view kPeerLinkStateUp = "up";
inline constexpr std::string_view kPeerLinkStateDown = "down";
inline constexpr std::string_view kPeerLinkStateUnknown = "unknown";

using RouteDirection = std::string;
inline constexpr std::string_view kRouteDirectionLocal = "local";
inline constexpr std::string_view kRouteDirectionOutbound = "outbound";
inline constexpr std::string_view kRouteDirectionInbound = "inbound";
inline constexpr std::string_view kRouteDirectionUnknown = "unknown";

// Why a peer is needed.
struct PeerRequirement {
  bool permanent_route = false;  // a permanent route needs it
  bool local_selection = false;  // a target the local user selected needs it
  bool remote_request = false;   // another node selected a target that this node serves

  bool Any() const { return permanent_route || local_selection || remote_request; }
  PeerRequirement Merge(const PeerRequirement& other) const;

  friend bool operator==(const PeerRequirement&, const PeerRequirement&) = default;
};

// Why a route or local network is wanted; the same flags as PeerRequirement.
struct RouteIntent {
  bool permanent_route = false;
  bool local_selection = false;
  bool remote_request = false;

  bool Any() const { return permanent_route || local_selection || remote_request; }
  RouteIntent Merge(const RouteIntent& other) const;
  connectivity::PeerRequirement PeerRequirement() const;

  friend bool operator==(const RouteIntent&, const RouteIntent&) = default;
};

// Receive and transmit rates in bits per second.
struct PeerThroughput {
  std::uint64_t rx_bps = 0;
  std::uint64_t tx_bps = 0;

  friend bool operator==(const PeerThroughput&, const PeerThroughput&) = default;
};

// Names the facts a peer record holds (every field but requirement): two records with the same
// stamp hold the same facts, so that a compare may skip them. ResolvePeerFacts stamps the records
// it writes (a new stamp, or the record's own when the facts written are those it held) and the
// service's compare shares the stamp of equal records. A copy gets none; a move takes it along
// and leaves none behind. Whoever changes a stamped record's facts in place resets it. No
// content: any two compare equal.
class PeerFactsStamp {
 public:
  PeerFactsStamp() = default;
  PeerFactsStamp(const PeerFactsStamp&) noexcept {}
  PeerFactsStamp& operator=(const PeerFactsStamp&) noexcept {
    value_ = 0;
    return *this;
  }
  PeerFactsStamp(PeerFactsStamp&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  PeerFactsStamp& operator=(PeerFactsStamp&& other) noexcept {
    value_ = std::exchange(other.value_, 0);
    return *this;
  }

  // The first of count stamps given to no record before: New(count), ..., New(count) + count - 1.
  static std::uint64_t New(std::size_t count);

  bool IsSet() const { return value_ != 0; }
  std::uint64_t value() const { return value_; }
  // value: one from New, for records holding the same facts.
  void Set(std::uint64_t value) { value_ = value; }
  void Reset() { value_ = 0; }
  // Both set and the same: their records hold the same facts.
  bool Matches(const PeerFactsStamp& other) const { return value_ != 0 && value_ == other.value_; }
  // For two records holding the same facts: both get one stamp, when either has one.
  void ShareWith(PeerFactsStamp& other) {
    if (value_ != 0) {
      other.value_ = value_;
    } else {
      value_ = other.value_;
    }
  }

  friend bool operator==(const PeerFactsStamp&, const PeerFactsStamp&) { return true; }

 private:
  std::uint64_t value_ = 0;
};

// What a build reads of every peer comes first, the requirement beside the facts stamp.
struct ResolvedPeer {
  std::string node_id;
  PeerOnlineState online_state;
  PeerLinkState link_state;
  bool tunnel_configured = false;
  PeerRequirement requirement;
  PeerFactsStamp facts_stamp{};
  base::Duration latency{};
  base::Addr address;     // invalid when the peer has no valid address
  std::string link_type;  // the path the link uses, as the tunnel reports it
  std::string endpoint;
  PeerThroughput throughput;
  base::Time link_toggle_time;  // the last link change

  // Configured in the tunnel, with a valid address and the link up; the online state does not
  // count.
  bool IsUsable() const;

  friend bool operator==(const ResolvedPeer&, const ResolvedPeer&) = default;
};

// A build sets availability, blocked_by and active of the policy part, and every field of its
// own (SameStatus in resolved_policy.cpp lists them).
struct ResolvedPolicyRoute : PolicyRoute {
  // The peer the route runs through; empty or the local node id when it ends here.
  std::string next_hop_peer_id;
  RouteIntent intent;
  PolicyValidity policy_validity;
  RouteOperationalState operational_state;
  std::optional<ConnectivityStatusReason> status_reason;
  std::vector<RouteID> suppressed_by_route_ids;
  RouteSuppressionCause suppression_cause;  // empty when not suppressed

  // Valid and wanted for some reason.
  bool IsDesired() const;
  // The same for a route of this validity and intent.
  static bool DesiredWith(std::string_view policy_validity, const RouteIntent& intent);
  // Desired and ready.
  bool IsOperational() const;

  friend bool operator==(const ResolvedPolicyRoute&, const ResolvedPolicyRoute&) = default;
};

struct ResolvedLocalNetwork {
  std::string network_id;
  std::string network_type;
  RouteIntent intent;

  bool IsDesired() const { return intent.Any(); }

  friend bool operator==(const ResolvedLocalNetwork&, const ResolvedLocalNetwork&) = default;
};

// What a build set in each route and target of a snapshot, by position, packed into one number
// per record, so that two snapshots of one policy compare these numbers rather than the records.
// A record holding what no number stands for (a word outside the build's vocabulary, a
// blocked_by or suppression list, a suppression cause, more distinct status reasons than a
// number holds) gets kUncoded and is compared in full.
class BuildStatusCodes {
 public:
  static constexpr std::uint32_t kUncoded = ~std::uint32_t{0};

  // The code of the record as it stands, appended at the next position.
  void AddRoute(const ResolvedPolicyRoute& route);
  void AddTarget(const Target& target);
  // The same for a route of this availability, blocked by any route or none, active or not, and
  // of these resolved fields (the next hop its destination node or else its source node, no
  // suppression), without a look at its record; returns the code.
  std::uint32_t AddResolvedRoute(std::string_view availability, bool blocked_by_any, bool active,
                                 bool hop_is_dst, RouteIntent intent,
                                 std::string_view policy_validity,
                                 std::string_view operational_state,
                                 const std::optional<ConnectivityStatusReason>& status_reason);
  // The route at this position changed after AddRoute.
  void ForgetRoute(std::size_t position) { routes_[position] = kUncoded; }
  // Whether two routes' codes (not kUncoded, of these reasons) agree in every resolved field
  // (those of ResolvedPolicyRoute's own), whatever their availability, blocked_by and active.
  static bool SameResolution(std::uint32_t a, std::uint32_t b);
  // The routes' codes, taken out.
  std::vector<std::uint32_t> TakeRoutes() { return std::move(routes_); }
  // The codes of the routes (targets) dropped, with room for count.
  void ClearRoutes(std::size_t count) {
    routes_.clear();
    routes_.reserve(count);
  }
  void ClearTargets(std::size_t count) {
    targets_.clear();
    targets_.reserve(count);
  }

  const std::vector<std::uint32_t>& routes() const { return routes_; }
  const std::vector<std::uint32_t>& targets() const { return targets_; }
  // The distinct status reasons; a code's low bits hold its reason's position plus one (zero:
  // none).
  const std::vector<ConnectivityStatusReason>& reasons() const { return reasons_; }

 private:
  // The reason's part of a code, or kUncoded once the bits are used up.
  std::uint32_t ReasonCode(const std::optional<ConnectivityStatusReason>& reason);

  std::vector<std::uint32_t> routes_;
  std::vector<std::uint32_t> targets_;
  std::vector<ConnectivityStatusReason> reasons_;
};

// The policy object whose routes and targets a build copied into a snapshot, and the codes of
// what the build set in them. Moves carry it and copies drop it, so that only the snapshot as
// its build made it holds one: while it is set, every route's policy part but availability,
// blocked_by and active, and every target but its availability, activation and status_reason,
// are those at the same position of that policy, and the codes (when there is one per record)
// are those of the records. Whoever changes a route or target of a snapshot that holds one
// resets it. No content: any two compare equal.
class PolicyOrigin {
 public:
  PolicyOrigin() = default;
  explicit PolicyOrigin(const std::shared_ptr<const void>& policy, BuildStatusCodes codes = {})
      : policy_(policy), codes_(std::move(codes)) {}
  PolicyOrigin(const PolicyOrigin&) noexcept {}
  PolicyOrigin& operator=(const PolicyOrigin&) noexcept {
    Reset();
    return *this;
  }
  PolicyOrigin(PolicyOrigin&&) noexcept = default;
  PolicyOrigin& operator=(PolicyOrigin&&) noexcept = default;

  // Whether it is set and names policy.
  bool Is(const std::shared_ptr<const void>& policy) const;
  // Whether both are set and name one policy, which may no longer exist.
  bool SameAs(const PolicyOrigin& other) const;
  const BuildStatusCodes& codes() const { return codes_; }
  BuildStatusCodes TakeCodes() { return std::exchange(codes_, {}); }
  void Reset() {
    policy_.reset();
    codes_ = {};
  }

  friend bool operator==(const PolicyOrigin&, const PolicyOrigin&) { return true; }

 private:
  std::weak_ptr<const void> policy_;
  BuildStatusCodes codes_;
};

struct ResolvedPolicySnapshot {
  std::uint64_t generation = 0;           // raised whenever the content changes
  std::uint64_t manifest_generation = 0;  // raised when a new security manifest was compiled
  // Raised when the user's selections or the controller's connectivity requests change, and on
  // a reset.
  std::uint64_t intent_generation = 0;
  std::uint64_t peer_facts_generation = 0;  // of the peer observations used
  std::string local_node_id;                // empty while the node has none
  base::Addr local_address;                 // invalid when absent
  std::vector<ResolvedPeer> peers;
  std::vector<Target> targets;
  std::vector<ResolvedPolicyRoute> routes;
  std::vector<ResolvedLocalNetwork> local_networks;
  std::vector<TargetID> selected_target_ids;  // the targets the user selected
  std::vector<Diagnostic> diagnostics;
  PolicyOrigin origin;  // of routes and targets; none in a copy

  // A deep copy without origin (the records hold only values, so a plain copy is one).
  ResolvedPolicySnapshot Clone() const { return *this; }

  // Equal once generation is ignored.
  bool EqualContent(const ResolvedPolicySnapshot& other) const;
  // Equal once the four counters and every peer's latency and throughput are ignored: polling
  // telemetry alone is no reason to notify consumers.
  bool EqualNotificationContent(const ResolvedPolicySnapshot& other) const;
  struct ContentComparison {
    bool equal_content = false;
    bool equal_notification_content = false;
  };
  // Both comparisons above in one pass over the peers.
  ContentComparison CompareContent(const ResolvedPolicySnapshot& other) const;
  // The same, and each pair of peers found equal shares one facts stamp, so that the next compare
  // of either with a record of the same facts skips it.
  ContentComparison CompareContentSharingStamps(ResolvedPolicySnapshot& other);

  std::vector<ResolvedPolicyRoute> DesiredRoutes() const;
  std::vector<ResolvedPolicyRoute> OperationalRoutes() const;
  std::vector<ResolvedLocalNetwork> DesiredLocalNetworks() const;
  // The peers whose requirement has any flag set.
  std::vector<ResolvedPeer> DesiredPeers() const;
  // The first peer whose node id equals node_id exactly.
  std::optional<ResolvedPeer> PeerByID(std::string_view node_id) const;
  // The targets whose id is selected, in the order of targets.
  std::vector<Target> SelectedTargets() const;

  // Whether the local node (when it has an id) is the route's source, or its destination.
  bool IsSourceSide(const PolicyRoute& route) const;
  bool IsDestinationSide(const PolicyRoute& route) const;
  // "local" when both ends are the local node, "outbound" when only the source is, "inbound"
  // when only the destination is, else "unknown".
  connectivity::RouteDirection RouteDirection(const PolicyRoute& route) const;

  friend bool operator==(const ResolvedPolicySnapshot&, const ResolvedPolicySnapshot&) = default;
};

}  // namespace cv::connectivity
