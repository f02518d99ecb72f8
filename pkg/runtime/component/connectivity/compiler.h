// The policy compiler: the accepted security manifest compiled for the local node into the
// routes that start or end at this node (one per source node, destination node and destination
// prefix), the connectivity targets they lead to, the local networks the policies touch and
// the diagnostics of everything that failed to compile. A pure computation on the caller's
// thread: no state between calls, no I/O, no log; problems become diagnostics, never errors.
// Equal inputs give equal results: ids are content hashes and every list has a fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/result.h"
#include "pkg/connectivity/identity.h"
#include "pkg/connectivity/policy.h"
#include "pkg/runtime/component/connectivity/pointer_table.h"
#include "pkg/security/manifest.h"
#include "pkg/security/policies.h"

namespace cv::component::connectivity {

using ::cv::connectivity::CompiledPolicy;
using ::cv::connectivity::Diagnostic;
using ::cv::connectivity::IDText;
using ::cv::connectivity::PolicyReference;
using ::cv::connectivity::PolicyRoute;
using ::cv::connectivity::PolicyRouteService;
using ::cv::connectivity::RouteID;
using ::cv::connectivity::SubjectRef;
using ::cv::connectivity::Target;
using ::cv::connectivity::TargetID;
using ::cv::connectivity::TrafficSelector;

// The manifest (may be absent) compiled for the node of the given id; a blank id stands for the
// manifest's own node.
CompiledPolicy Compile(const security::Manifest* manifest, std::string_view local_node_id);

// Sorted by code, then message, each pair once.
std::vector<Diagnostic> NormalizeDiagnostics(std::vector<Diagnostic> diagnostics);

// One side of one direction of a policy: the entity and the services that apply there.
struct PolicySide {
  const security::EntityRef& entity;
  const security::Services& services;
  std::string_view Type() const;
  std::string_view ID() const;
};
// One direction of a resolved policy, read in place.
struct DirectedPolicy {
  const security::Policy& from;
  PolicySide src;
  PolicySide dst;
};

// The working record of one Compile call. Routes are built in compiler.cpp, targets and local
// networks in compiler_targets.cpp.
class PolicyCompiler {
 public:
  PolicyCompiler(const security::Manifest& manifest, std::string local_node_id);
  PolicyCompiler(const PolicyCompiler&) = delete;
  PolicyCompiler& operator=(const PolicyCompiler&) = delete;

  CompiledPolicy Run();

 private:
  struct EntityFacts;
  struct DestinationFacts;
  // What the routes of the result that lead to one target id share, in the table of targets:
  // destinations whose ids differ only in blanks share one.
  struct TargetAccumulator {
    // The destination of its first route, which names it; null while no route leads to it.
    const EntityFacts* dst = nullptr;
    DestinationFacts* destination = nullptr;  // of dst, in its facts
    // The source subjects of its routes from the local node: a run of routes from one entity
    // adds its subject once.
    std::vector<SubjectRef> sources;
    const EntityFacts* last_source = nullptr;  // the entity whose subject sources took last
    // The most preferred availability its routes carry, as its position in the order of
    // preference; past the order's end for none.
    std::size_t availability = SIZE_MAX;
  };
  // Positions [begin, end) in route_drafts_.
  struct DraftRange {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct LocalNetworkAccumulator {
    std::string network_id;
    std::string network_type;
    std::set<RouteID> route_ids;           // filled at assembly, from the drafts
    std::vector<DraftRange> route_drafts;  // whose ids route_ids takes
    bool has_policy_effect = false;
    bool has_permanent_local_effect = false;
  };
  // What the routes to one destination entity share beyond its facts, made for the first policy
  // that may make routes to it.
  struct DestinationFacts {
    // Given at assembly, where the ids of all destinations are digested side by side. It builds:
    // the destination's facts hold no target error.
    TargetID target_id;
    // The name and type of the manifest network of its id; empty for anything else.
    std::string network_name;
    std::string network_type;
    TargetAccumulator* target = nullptr;  // given with the target id
  };
  // What one entity stands for on either side of a route, worked out once per compile for the
  // entities that some policy touches beyond the inert check.
  struct EntityFacts {
    std::string_view type;  // the entity's type word and id; empty for no entity
    std::string_view id;
    // The entity as a node or a network; both null for anything else.
    const security::Node* node = nullptr;
    const security::Network* network = nullptr;
    std::vector<std::string_view> node_ids;  // sorted, distinct; the nodes' own ids
    // The node's address or the network's addresses, or why they do not parse.
    base::Result<std::vector<base::Prefix>> prefixes = std::vector<base::Prefix>{};
    // The local networks whose scope holds the network (repeats possible).
    std::vector<LocalNetworkAccumulator*> local_networks;
    bool has_local_node = false;  // node_ids holds the local node
    // Whether node_ids and prefixes are both non-empty, so the side raises no diagnostic.
    bool has_nodes_and_prefixes = false;
    // As a destination: why its target id cannot be built, and what its routes share, made when a
    // policy first needs its target id.
    base::Error target_error;
    std::optional<DestinationFacts> destination;
  };
  // What the policy loop reads of one entity, kept in the entity table's slots, one word each:
  // most entities of a large manifest are nodes that only meet policies which change nothing, and
  // their facts are made only when a policy needs them.
  struct EntitySummary {
    std::uint32_t facts = 0;  // 1 + the position of its facts in entity_facts_; 0 until made
    // Nodes and prefixes, but neither the local node nor a local network: a policy between two
    // such sides whose selector builds changes nothing when the destination's target id builds.
    bool inert = false;
    bool inert_destination = false;  // inert, and its target id builds
  };

  // One side's service list of at most one member as one word: the service's address with the
  // lowest bit set when there is one (also a null one), 0 for none. Services are aligned, so the
  // bit is free.
  using ServiceKey = std::uintptr_t;
  struct SelectorKey {
    ServiceKey src = 0;
    ServiceKey dst = 0;
    friend bool operator==(const SelectorKey&, const SelectorKey&) = default;
  };
  struct SelectorKeyHash {
    std::size_t operator()(const SelectorKey& key) const {
      return static_cast<std::size_t>(key.src * 0x9E3779B97F4A7C15ull ^
                                      key.dst * 0xC2B2AE3D27D4EB4Full);
    }
  };

  // What the routes of one directed policy share beyond their sides' facts, kept until the
  // routes are built in the result.
  struct RouteParts {
    const EntityFacts* src = nullptr;
    const EntityFacts* dst = nullptr;
    DestinationFacts* destination = nullptr;  // of dst, in its facts
    // In route_services_ or kept_route_services_.
    const std::vector<PolicyRouteService>* src_services = nullptr;
    const std::vector<PolicyRouteService>* dst_services = nullptr;
    const TrafficSelector* traffic_selector = nullptr;  // in selectors_ or route_selectors_
    std::string source_network_mode;
    std::string connectivity_class;
    const PolicyReference* policy = nullptr;  // none when the policy has no id
  };
  // One route as made, built only at assembly, where the drafts of one id meet: a route record
  // is large, and the result holds each one once.
  struct RouteDraft {
    IDText id;  // given when its batch of ids is digested
    const RouteParts* parts = nullptr;
    const std::string_view* src_node_id = nullptr;
    const std::string_view* dst_node_id = nullptr;
    const base::Prefix* dst_prefix = nullptr;
    // In packet_src_prefixes_: a private source network's routes leave from their node's
    // address. Null: the source prefixes.
    const base::Prefix* packet_src_prefix = nullptr;
  };

  // The entity whose summary one side looked up last, and a copy of its summary: the table
  // moves its slots as it grows. Only the copy's checks are read.
  struct RecentSummary {
    const security::Entity* entity = nullptr;
    EntitySummary summary;
    bool known = false;
  };

  // compiler.cpp: routes.
  void CompilePolicies();
  static bool IsSelfPolicy(const EntityFacts& src, const EntityFacts& dst);
  void CompileDirectedPolicy(const DirectedPolicy& policy, const EntitySummary& src,
                             const EntitySummary& dst);
  void ApplyDirectedPolicy(const DirectedPolicy& policy, EntityFacts& src, EntityFacts& dst);
  // The drafts made.
  DraftRange CompilePolicy(const DirectedPolicy& policy, const EntityFacts& src, EntityFacts& dst);
  // Gives the drafts that wait for their ids, the last ones made, the ids of their batch.
  void TakeRouteIDs();
  PolicyRoute BuildRoute(const RouteDraft& draft) const;
  static void MergeRoute(PolicyRoute& stored, const PolicyRoute& route);
  // Releases the drafts and what only they point to, once the routes are built and have met
  // their targets.
  void ReleaseRouteDrafts();
  CompiledPolicy AssembleCompiledPolicy();
  const EntitySummary& SummaryOf(const security::EntityRef& entity, RecentSummary& recent);
  void Summarize(EntitySummary& summary, const security::Entity* entity);
  EntityFacts& FactsOf(const security::EntityRef& entity);
  // Makes the facts of the summary's entity; takes no look-up, so the summary stays in place.
  EntityFacts& MakeFacts(EntitySummary& summary, const security::Entity* entity);
  void FillFacts(EntityFacts& facts, const security::Entity* entity);
  DestinationFacts& DestinationFactsOf(EntityFacts& destination);
  // Gives each destination's facts their target id.
  void TakeTargetIDs();
  // The traffic selector of the policy's services, or why it cannot be built.
  const base::Result<TrafficSelector>& SelectorOf(const DirectedPolicy& policy);
  const base::Result<TrafficSelector>& KeyedSelectorOf(const DirectedPolicy& policy);
  static std::optional<ServiceKey> ServiceKeyOf(const security::Services& services);
  static std::optional<SelectorKey> SelectorKeyOf(const DirectedPolicy& policy);
  // The services that the routes of one side's list carry, normalised.
  const std::vector<PolicyRouteService>* RouteServicesOf(const security::Services& services);
  // The packet source prefixes of a route from the node: none (the route's source prefixes)
  // but for a private source network, whose packets leave from the node's address.
  base::Result<std::vector<base::Prefix>> PacketSourcePrefixes(std::string_view mode,
                                                               std::string_view src_node_id) const;
  const PolicyReference* PolicyReferenceFor(const security::Policy& policy) const;
  std::string DestinationNetworkName(std::string_view type, std::string_view id) const;
  std::string DestinationNetworkType(std::string_view type, std::string_view id) const;
  void AddDiagnostic(std::string code, std::string message);

  // compiler_targets.cpp: targets and local networks.
  void InitializeLocalNetworkScopes();
  void AddScopedNetwork(std::string_view network_id, std::string_view local_network_id);
  std::vector<LocalNetworkAccumulator*> LocalNetworksInScopeOf(const security::Network* network);
  // Gives the destinations whose target ids build their targets, once they have their ids.
  void MakeTargets();
  // The route's target is its first draft's destination's: the one of its target id.
  void AddTargetRoute(const PolicyRoute* route, const RouteDraft& first);
  // Takes what the targets accumulated.
  std::vector<Target> CompiledTargets();
  std::vector<::cv::connectivity::LocalNetworkCandidate> LocalNetworkCandidates() const;
  std::string TargetLabel(const EntityFacts& destination) const;
  std::string SubjectName(std::string_view type, std::string_view id) const;
  // The names of the sorted sources. Each source's name is looked up once per compile: most
  // targets share their few sources.
  std::map<SubjectRef, std::string> EligibleSourceNames(const std::vector<SubjectRef>& sources);

  const security::Manifest& manifest_;
  const std::string local_node_id_;
  std::unordered_map<std::string, PolicyReference> policy_refs_;
  std::deque<RouteParts> route_parts_;
  std::vector<RouteDraft> route_drafts_;  // in the order they came
  std::deque<base::Prefix> packet_src_prefixes_;
  std::vector<TargetAccumulator> targets_;  // in id order
  std::unordered_map<std::string, LocalNetworkAccumulator> local_networks_;
  std::unordered_map<std::string, std::vector<std::string>> network_scopes_;
  std::map<SubjectRef, std::string> source_names_;
  std::vector<Diagnostic> diagnostics_;
  std::unordered_set<std::string> diagnostic_keys_;  // code and message of each one raised
  PointerTable<security::Entity, EntitySummary> entity_summaries_;
  std::deque<EntityFacts> entity_facts_;
  std::vector<EntityFacts*> destinations_;  // those whose destination facts are made
  std::unordered_map<SelectorKey, base::Result<TrafficSelector>, SelectorKeyHash> selectors_;
  // The selectors of the current resolved list's services too many to key the map.
  std::deque<base::Result<TrafficSelector>> unkeyed_selectors_;
  // The unkeyed selectors that routes carry, kept past their resolved list.
  std::deque<TrafficSelector> route_selectors_;
  std::unordered_map<ServiceKey, std::vector<PolicyRouteService>> route_services_;
  std::deque<std::vector<PolicyRouteService>> kept_route_services_;
  // The selectors asked for in the current resolved list, by hash of the identities of their two
  // service lists: the lists its policies hold were all made before it is walked, so an identity
  // names one list throughout, and a few pairs recur through it. Cleared with each list, since a
  // new one may share vectors where freed ones were.
  struct RecentSelector {
    const void* src = nullptr;
    const void* dst = nullptr;
    const base::Result<TrafficSelector>* selector = nullptr;
  };
  static constexpr int kRecentSelectorBits = 6;
  std::array<RecentSelector, std::size_t{1} << kRecentSelectorBits> recent_selectors_{};
  // The route ids of the policy compiled last: the next one often shares parts with it.
  ::cv::connectivity::RouteIdentities route_identities_;
  // The resolved policies of one source come in a run, and those of one destination often
  // follow each other (one per service): each side's last summary spares the table.
  RecentSummary last_src_;
  RecentSummary last_dst_;
  security::Entities ingress_nodes_;
};

}  // namespace cv::component::connectivity
