// The working record of one effective-state build, the effective intent of a route, and the
// activation summary of a set of routes. The builder runs the passes; what they keep lives in
// classes of their own: the policy's positions, the route intents, the fallback paths and group
// winners, the elections held between builds, the prepared routes and the route suppressions
// (and RouteConflicts decides the conflicts).
// A builder belongs to one build on the component's event loop; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/policy.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/msg/request.h"
#include "pkg/runtime/component/connectivity/fallback_candidates.h"
#include "pkg/runtime/component/connectivity/fallback_group_winners.h"
#include "pkg/runtime/component/connectivity/fallback_paths.h"
#include "pkg/runtime/component/connectivity/fallback_selections_held.h"
#include "pkg/runtime/component/connectivity/peer_table.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/component/connectivity/policy_positions.h"
#include "pkg/runtime/component/connectivity/prepared_routes.h"
#include "pkg/runtime/component/connectivity/route_intent.h"
#include "pkg/runtime/component/connectivity/route_intent_table.h"
#include "pkg/runtime/component/connectivity/route_suppressions.h"
#include "pkg/runtime/component/connectivity/state.h"

namespace cv::component::connectivity {

using ::cv::connectivity::CompiledPolicy;
using ::cv::connectivity::Diagnostic;
using ::cv::connectivity::PolicyRoute;
using ::cv::connectivity::ResolvedPeer;
using ::cv::connectivity::ResolvedPolicyRoute;
using ::cv::connectivity::RouteID;
using ::cv::connectivity::TargetID;

// "active" when every fallback group of the routes has an available active route, "partial"
// when some has, else (and for no routes) "inactive".
std::string SummarizeEffectiveRouteActivation(std::span<const PolicyRoute> routes);

namespace testing {
struct EffectiveBuilderAccess;
}  // namespace testing

// What a build hands on to its snapshot as given: the generations of what it was built from,
// and the local address (invalid when absent).
struct SnapshotStamp {
  std::uint64_t manifest_generation = 0;
  std::uint64_t intent_generation = 0;
  std::uint64_t peer_facts_generation = 0;
  base::Addr local_address;
};

// The working record of one build. Routes and targets are held by their position in the indexed
// policy, whose copy the build updates in place: the routes in policy_routes(), already the
// snapshot's records, the rest in policy(). Of the policy's fields it sets only the
// availability, blocked_by and active of routes and the availability, activation and
// status_reason of targets.
class EffectiveBuilder {
 public:
  // For the node of this id, which the caller has trimmed; no policy yet.
  explicit EffectiveBuilder(std::string local_node_id = {});
  // Movable only: the record of one build is large and never shared.
  EffectiveBuilder(const EffectiveBuilder&) = delete;
  EffectiveBuilder& operator=(const EffectiveBuilder&) = delete;
  EffectiveBuilder(EffectiveBuilder&&) = default;
  EffectiveBuilder& operator=(EffectiveBuilder&&) = default;

  const std::string& local_node_id() const { return local_node_id_; }

  // Takes a copy of the indexed policy for the local node and shares its indexes and
  // route keys. The routes and targets are copied over those of storage, whose content is
  // dropped (the routes' resolved fields hold storage's until BuildResolvedSnapshot sets them);
  // storage whose origin is this policy keeps them and has only what a build sets put back. Its
  // peer list is dropped: the peer facts lend their own.
  void AdoptPolicy(std::shared_ptr<const IndexedPolicy> indexed,
                   ::cv::connectivity::ResolvedPolicySnapshot storage = {});
  // The same for compiled, indexed here.
  void AdoptPolicy(const CompiledPolicy& compiled);
  // The adopted policy's diagnostics normalised, these after them as given.
  void AddPeerDiagnostics(std::span<const Diagnostic> peer_diagnostics);

  // The build's other inputs. The peers stay as they are from PrepareRoutes on.
  void SetStamp(const SnapshotStamp& stamp) { stamp_ = stamp; }
  const SnapshotStamp& stamp() const { return stamp_; }
  void SetPreferredSourcePeers(PreferredSourcePeers peers) {
    preferred_source_peers_ = std::move(peers);
  }
  const PreferredSourcePeers& preferred_source_peers() const { return preferred_source_peers_; }
  void AssignPeers(std::vector<ResolvedPeer> peers) { peers_.Assign(std::move(peers)); }
  const PeerTable& peers() const { return peers_; }
  // held: the elections kept since the previous build; now: the fallback clock's reading.
  void HoldFallbackSelections(FallbackSelections held, base::Time now) {
    fallback_selections_ = FallbackSelectionsHeld(std::move(held), now);
  }

  // The policy's copy, its routes empty: they are policy_routes().
  const CompiledPolicy& policy() const { return policy_; }
  const std::vector<ResolvedPolicyRoute>& policy_routes() const { return policy_routes_; }

  // The adopted policy's positions, keys and facts, by positions in policy_routes and
  // policy.targets.
  const PolicyPositions& positions() const { return positions_; }
  // Each fallback path's hops and election, by its number (FallbackPathAt).
  const FallbackPaths& fallback_paths() const { return fallback_paths_; }
  // By position in policy_routes() (a route's id leads to its position through RoutesByID): the
  // best intent of each route (null: none), held by the policy's index (a permanent intent) or
  // by this builder, and the flags of all its intents OR-ed.
  std::span<const RouteIntentEntry* const> route_intents() const { return intents_.strongest(); }
  std::span<const ::cv::connectivity::RouteIntent> resolved_intents() const {
    return intents_.flags();
  }
  // The elections held across builds, with the switches and the re-evaluation time of this
  // one.
  const FallbackSelectionsHeld& fallback_selections() const { return fallback_selections_; }
  // The routes suppressed so far, by an election or a conflict.
  const RouteSuppressions& suppressions() const { return suppressions_; }
  // What the intents' validation kept, in its order: the selected targets and the destination
  // requests; and the diagnostics the build raised, until BuildState merges them into the
  // policy's.
  const std::vector<TargetID>& source_selections() const { return source_selections_; }
  const std::vector<msg::ActiveTarget>& dst_requests() const { return dst_requests_; }
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }

  // The flags that count for the route after the first fallback election: its resolved flags,
  // LocalSelection kept only by the winner recorded for its fallback group (an empty winner
  // keeps it for none of the group).
  ::cv::connectivity::RouteIntent EffectiveRouteIntent(const RouteID& route_id) const;
  // The same for the route at this position of policy_routes.
  ::cv::connectivity::RouteIntent EffectiveRouteIntentAt(std::size_t route_index) const;

  // The peer a route runs through: its destination node when it starts here, its source node
  // when it ends here, else its destination node.
  const std::string& NextHopNode(const PolicyRoute& route) const;
  // The route of this id, or null.
  const PolicyRoute* RouteByID(const RouteID& route_id) const;

  // builder.cpp: the intents.
  void AddIntent(const RouteID& route_id, const TargetID& target_id, std::string_view kind,
                 int priority, int order);
  void AddPermanentIntents();
  void ValidateSourceSelections(std::span<const TargetID> ids);
  void ValidateDestinationRequests(std::span<const msg::ActiveTarget> requests);
  // The first fallback election, among the selected routes the compiler left usable.
  void ResolveFallbackIntents();
  // Every route's live availability, and every route inactive. From here on the peers stay as
  // they are: each route's hop peer is kept for the rest of the build.
  void PrepareRoutes();
  // The second fallback election over the available wanted routes, their conflicts, and the
  // Active flag of every route that remains.
  void ResolveRouteActivation();

  // Route id -> the ascending, distinct ids of the routes that block it, for the selected
  // intents in any order (RouteConflicts).
  std::unordered_map<RouteID, std::vector<RouteID>> ResolveConflicts(
      std::span<const RouteIntentEntry> selected) const;
  // builder_targets.cpp: availability, activation and status reason of every target.
  void SummarizeTargets();
  // The state after this build: the selections that hold, the requests as given, what to
  // report; also merges the build's diagnostics into policy.diagnostics.
  State BuildState(const msg::NullableList<msg::ActiveTarget>& requested);
  // The destination nodes of the target's routes that the user's selection still wants.
  std::vector<std::string> FanoutForTarget(const TargetID& target_id) const;

  // snapshot.cpp: the resolved snapshot after the build, its selected targets those of state
  // (generation 0, its origin the policy with the codes of its records); it takes the builder's
  // policy, routes and peers, so it comes last.
  ::cv::connectivity::ResolvedPolicySnapshot BuildResolvedSnapshot(const State& state) &&;

  // fallback.cpp: the fallback election.
  struct FallbackRoutes {
    // Both in the election's order: by fallback path, then group, then the route intent order.
    std::vector<RouteIntentEntry> winners;
    std::vector<RouteIntentEntry> losers;
  };
  FallbackRoutes ChooseFallbackRoutes(std::span<const RouteIntentEntry> intents);
  void RecordFallbackSuppressions(std::span<const RouteIntentEntry> winners,
                                  std::span<const RouteIntentEntry> losers);
  // The selections to hold for the next build; empty when none survives.
  FallbackSelections RetainedFallbackSelections() const;
  // The same, made of the held selections, which it leaves empty.
  FallbackSelections TakeRetainedFallbackSelections();
  // The switches the elections made, which it leaves empty.
  std::vector<FallbackSelectionChange> TakeFallbackSelectionChanges() {
    return fallback_selections_.TakeChanges();
  }

 private:
  friend struct testing::EffectiveBuilderAccess;

  std::string local_node_id_;  // trimmed
  SnapshotStamp stamp_;
  CompiledPolicy policy_;  // its routes empty: they are policy_routes_
  std::vector<ResolvedPolicyRoute> policy_routes_;
  PeerTable peers_;
  PreferredSourcePeers preferred_source_peers_;
  RouteIntentTable intents_;  // sized by AdoptPolicy
  // By fallback key number, sized by AdoptPolicy.
  FallbackGroupWinners group_winners_;
  FallbackSelectionsHeld fallback_selections_;
  RouteSuppressions suppressions_;
  std::vector<TargetID> source_selections_;
  std::vector<msg::ActiveTarget> dst_requests_;
  std::vector<Diagnostic> diagnostics_;

  PolicyPositions positions_;  // of the adopted policy, from local_node_id_
  // From PrepareRoutes on: each route's hop peer and what the build set in its record.
  PreparedRoutes prepared_;
  // The route's state at this position, from prepared_ or else as AvailabilityAt, ActiveAt
  // (before the availability) and BlockedByAnyAt read it.
  PreparedRoutes::State RouteStateAt(std::size_t route_index) const;
  // Until PrepareRoutes: the routes' build fields hold what AdoptPolicy put there, the policy's.
  bool routes_as_adopted_ = false;
  // By route position, from ResolveFallbackIntents until an intent is added: the effective
  // intent of every route, which the first election settles.
  std::vector<::cv::connectivity::RouteIntent> effective_intents_;
  // Sized by AdoptPolicy, their hops kept as intents are added.
  FallbackPaths fallback_paths_;
  // Of the targets as SummarizeTargets left them, and of the routes as BuildResolvedSnapshot
  // leaves them: for the snapshot's origin. Until then those of storage of this policy, whose
  // routes' codes tell BuildResolvedSnapshot which records hold what it sets already.
  ::cv::connectivity::BuildStatusCodes status_codes_;

  // AdoptPolicy's two ways to the policy's routes and targets: copied over those held, or only
  // what a build sets put back in routes and targets copied from this policy.
  void CopyPolicyPart();
  void ResetBuildFields();

  void AddDiagnostic(std::string_view code, std::string message);
  // snapshot.cpp: every route's field set to the value recorded for its id, when there is one;
  // its code forgotten.
  template <class Value>
  void SetByRouteID(const std::unordered_map<RouteID, Value>& by_id,
                    Value ResolvedPolicyRoute::*field);
  // AddIntent for the route at this position, the one its id leads to.
  void AddIntentAt(std::size_t route_index, const TargetID& target_id, std::string_view kind,
                   int priority, int order);
  // An intent is to be added to the route at this position: the effective intents are to be
  // settled again, and the route's first intent brings its next hop to its path.
  void IntentArrivesAt(std::size_t route_index);
  // SummarizeEffectiveRouteActivation of the routes at these positions.
  std::string ActivationOf(std::span<const std::size_t> route_indices) const;
  // Positions in policy.targets of the targets of source_selections and of dst_requests, in
  // their order.
  std::vector<std::size_t> source_selection_targets_;
  std::vector<std::size_t> dst_request_targets_;
  std::vector<NodeNumber> dst_request_sources_;  // the number of each request's source node
  // FanoutForTarget of the routes at these positions.
  std::vector<std::string> FanoutOf(std::span<const std::size_t> route_indices) const;
  // Of the routes at these positions, those with an effective intent; all when none has one.
  // The routes themselves when every one or none has one, else in wanted, which it overwrites.
  std::span<const std::size_t> RoutesForStatus(std::span<const std::size_t> route_indices,
                                               std::vector<std::size_t>& wanted) const;
  // The first of available, unavailable, blocked, unverified that a route carries; else
  // unverified.
  std::string AvailabilityOf(std::span<const std::size_t> route_indices) const;
  std::optional<::cv::connectivity::ConnectivityStatusReason> TargetStatusReason(
      std::span<const std::size_t> status_routes, const ::cv::connectivity::Target& target) const;
  ::cv::connectivity::ConnectivityStatusReason TargetUnavailableStatusReason(
      std::span<const std::size_t> status_routes) const;
  // The intents of known routes, each with the position its id leads to.
  std::vector<PositionedIntent> PositionedByID(std::span<const RouteIntentEntry> intents) const;
  // Of the route at this position: its live availability, given whether a wanted route needs
  // its next-hop node.
  RouteAvailabilityWord RouteAvailability(std::size_t route_index, bool hop_required) const;
  // The peer of the next-hop node of the route at this position, or null (as PrepareRoutes
  // found it, before it looked it up).
  const ResolvedPeer* HopPeerAt(std::size_t route_index) const;
  // Of the route at this position, from prepared_ once PrepareRoutes has run, else from its
  // record (the availability from the facts while the record holds the policy's): its
  // availability, whether it is available, whether available and active, and whether it is
  // blocked by any route.
  RouteAvailabilityWord AvailabilityAt(std::size_t route_index) const;
  bool AvailableAt(std::size_t route_index) const;
  bool ActiveAt(std::size_t route_index) const;
  bool BlockedByAnyAt(std::size_t route_index) const;
  std::string FallbackSuppressionCause(std::size_t winner_index) const;
  using ElectionIntent = FallbackElectionIntent;
  // The route's part of ElectionIntentOf (no intent).
  ElectionIntent ElectionPartOf(std::size_t route_index) const;
  ElectionIntent ElectionIntentOf(const RouteIntentEntry& intent, std::size_t route_index) const;
  // An election's intents with their routes' positions, both in the order of FallbackRoutes.
  struct ElectedRoutes {
    std::vector<PositionedIntent> winners;
    std::vector<PositionedIntent> losers;
  };
  void RecordFallbackSuppressions(std::span<const PositionedIntent> winners,
                                  std::span<const PositionedIntent> losers);
  // ChooseFallbackRoutes over the intents held for the routes at these positions, each the one
  // its id leads to.
  ElectedRoutes ElectFallbackRoutesAt(std::span<const std::size_t> route_indices);
  ElectedRoutes ElectFallbackRoutes(std::span<const PositionedIntent> entries);
  using ElectionCandidate = FallbackElectionCandidate;
  FallbackCandidateRanking candidate_ranking_;
  // The peer id of the winning candidate, or null when there is none.
  const std::string* ChooseFallbackPathPeer(const std::string& path_key, FallbackKeyNumber path,
                                            std::span<const ElectionIntent> intents);
  // Of the route at this position; hop_peer: the peer of its next-hop node, or null.
  int FallbackRoutePreference(std::size_t route_index, const ResolvedPeer* hop_peer) const;
  const ElectionCandidate* PreferredFallbackPathCandidate(
      std::span<const ElectionCandidate> candidates) const;
  bool FallbackRouteUsable(std::size_t route_index, const ResolvedPeer* hop_peer) const;
};

}  // namespace cv::component::connectivity
