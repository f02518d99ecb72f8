// DynamicMembershipGraph: the evaluated dynamic memberships of one imported manifest. It indexes
// every entity, records the static relations (members that name an aggregate, nested
// aggregates, owners, tags, attached networks), validates selectors, their references and the
// static hierarchies, and evaluates every group, tag and zone membership together with the
// networks' reachableVia edges until one evaluation reproduces its input. Afterwards each query
// is a lookup.
//
// Built by NewDynamicMembershipGraph on the caller's thread; once returned it is read-only and
// may be shared with every holder of the manifest (only the reachability graph's forwarding
// cache changes, under its own lock). The graph points to the manifest's records and keeps their
// store alive.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "pkg/security/entity.h"
#include "pkg/security/reachability.h"
#include "pkg/security/regex_cache.h"
#include "pkg/security/selector_language.h"

namespace cv::security {

class Manifest;
struct Group;
struct Network;
struct Node;
struct Tag;
struct User;
struct Zone;

class DynamicMembershipGraph {
 public:
  DynamicMembershipGraph(const DynamicMembershipGraph&) = delete;
  DynamicMembershipGraph& operator=(const DynamicMembershipGraph&) = delete;
  ~DynamicMembershipGraph();

  // The evaluated members, in no fixed order; empty for an absent argument or an aggregate of
  // another manifest.
  Entities ResolveGroup(const Group* group) const;
  Entities ResolveTag(const Tag* tag) const;
  Entities ResolveZone(const Zone* zone) const;
  // A group, tag or zone as above; any other entity as a one-element list of itself. (Without
  // a graph, callers fall back to ResolveCollectionEntity.)
  Entities ResolveAggregate(const EntityRef& entity) const;
  // The nodes attached to the network or to a network it is reachable via, sorted by name.
  Entities ResolveNetworkNodes(const Network* network) const;
  // The node's networks and every network reachable through them, sorted by name. (Without a
  // graph, callers use the node's own NetworksByID.)
  Entities ResolveNodeNetworks(const Node* node) const;
  // The networks whose reachableVia chain leads to this one, sorted by name.
  Entities ResolveNetworksReachableThrough(const Network* network) const;
  std::vector<NetworkForwardingNode> ResolveNetworkForwardingNodes(const Network* network) const;

  const NetworkReachabilityGraph& NetworkReachability() const { return *network_reachability_; }
  // How many whole evaluations the fixed point ran.
  std::size_t FixedPointEvaluations() const { return evaluations_; }

 private:
  friend base::Result<std::shared_ptr<DynamicMembershipGraph>> NewDynamicMembershipGraph(
      const Manifest& manifest);

  // One complete evaluation state; built whole and never changed afterwards.
  struct Snapshot {
    RelationMap group_member_emails;
    RelationMap tag_member_node_ids;
    RelationMap zone_member_network_ids;
    RelationMap reachable_via_edges;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The aggregate whose selector is being evaluated ("group", "tag" or "zone" and its id).
  struct SourceAggregate {
    std::string_view type;
    std::string_view id;
  };

  // A related entity as a selector may name it: its key (e-mail or id) and, when it differs,
  // its name; with the record, so that a relationship selector needs no second lookup.
  struct MemberRef {
    std::string_view type;
    std::string_view evaluation_id;
    std::string_view alias;
    const Entity* entity = nullptr;
  };
  using MemberRefs = std::vector<MemberRef>;

  // What a non-relationship field of a candidate reads.
  struct FieldValue {
    enum class Kind { kAbsent, kText, kBoolean, kList } kind = Kind::kAbsent;
    std::string_view text;
    bool boolean = false;
    const std::vector<std::string>* list = nullptr;

    static FieldValue Text(std::string_view t) { return {Kind::kText, t, false, nullptr}; }
    static FieldValue Boolean(bool b) { return {Kind::kBoolean, {}, b, nullptr}; }
    static FieldValue List(const std::vector<std::string>* l) {
      return {Kind::kList, {}, false, l};
    }
  };

  // Candidate aggregates of an effective-membership condition, computed once per condition.
  struct AggregateCandidates {
    std::vector<const Entity*> aggregates;
    bool exclude_source = false;
  };

  explicit DynamicMembershipGraph(const Manifest& manifest);

  // Construction (membership_graph_build.cpp).
  void BuildIndexes(const Manifest& manifest);
  void BuildStaticRelationships(const Manifest& manifest);
  void ValidateSelectors(const Manifest& manifest);
  void ValidateStaticAggregateHierarchy();
  const std::vector<base::Json>& SelectorList(const Selectors& selectors) const;

  // Member sets: the active snapshot's while the fixed point runs, else the installed ones.
  const KeySet& ResolveGroupKeys(std::string_view id) const;
  const KeySet& ResolveTagKeys(std::string_view id) const;
  const KeySet& ResolveZoneKeys(std::string_view id) const;
  std::vector<std::string> ValidateNetworkShapes() const;

  // Fixed point (fixed_point.cpp).
  std::vector<std::string> ResolveFixedPoint();
  Snapshot ComputeSnapshot();
  template <class Aggregate, class Member>
  KeySet ComputeMembers(const Aggregate& aggregate, std::string_view aggregate_type,
                        std::string_view member_type, const RelationMap& static_members,
                        const RelationMap& nested,
                        const KeySet& (DynamicMembershipGraph::*keys)(std::string_view) const,
                        const std::map<std::string, const Member*, std::less<>>& candidates);
  RelationMap ComputeReachableViaEdges();
  void InstallFinalSnapshot(const Snapshot& snapshot);

  // References and normalisation (selector_references.cpp).
  void ValidateSelectorReferences(const Manifest& manifest);
  void ValidateAggregateSelectorReferences(std::string_view aggregate_type,
                                           std::string_view aggregate_id,
                                           std::string_view selector_type,
                                           std::string_view list_key,
                                           const std::vector<base::Json>& list);
  std::vector<const Entity*> EntitiesForShorthand(std::string_view type,
                                                  std::string_view text) const;
  const Entity* LookupByKey(std::string_view type, std::string_view key) const;
  KeySet StaticParentAggregateIDs(std::string_view id, std::string_view type) const;
  const base::Json& NormalizedRelationshipSelector(const base::Json& selector,
                                                   std::string_view type);
  base::Json NormalizeRelationshipSelector(const base::Json& selector, std::string_view type) const;
  base::Json NormalizeIdentifyingSelectorValue(std::string_view type,
                                               const base::Json& value) const;
  std::vector<std::string> DefaultKeysForShorthand(std::string_view type,
                                                   std::string_view text) const;
  const AggregateCandidates& CandidatesFor(std::string_view aggregate_type,
                                           const base::Json& value);

  // Matching (selector_matching.cpp).
  bool MatchesSelector(const Entity& candidate, std::string_view type, const base::Json& selector,
                       const SourceAggregate* source);
  bool MatchesScalarField(const Entity& candidate, std::string_view type, std::string_view field,
                          const base::Json& value, const DynamicMembershipFieldSpec& spec);
  bool MatchesRelationship(const Entity& candidate, std::string_view type, std::string_view field,
                           const base::Json& value, const DynamicMembershipFieldSpec& spec,
                           const SourceAggregate* source);
  bool MatchesRelationshipSelector(const MemberRefs& related, const base::Json& selector,
                                   const SourceAggregate* source);
  MemberRefs RelatedEntities(const Entity& candidate, std::string_view type, std::string_view field,
                             const base::Json& value, const SourceAggregate* source);
  MemberRefs EffectiveAggregates(std::string_view aggregate_type, std::string_view member_key,
                                 const base::Json& value, const SourceAggregate* source);
  MemberRefs RefsFromSet(const KeySet& keys, std::string_view type) const;
  FieldValue ScalarFieldValue(const Entity& candidate, std::string_view type,
                              std::string_view field);
  bool ScalarValueMatches(const FieldValue& actual, const base::Json& expected,
                          const DynamicMembershipFieldSpec& spec) const;
  bool OperatorObjectMatches(const FieldValue& actual, const base::Json& operators,
                             const DynamicMembershipFieldSpec& spec);
  bool OperatorMatches(const FieldValue& actual, std::string_view op, const base::Json& operand,
                       const DynamicMembershipFieldSpec& spec);
  bool StringOperatorMatches(std::string_view text, std::string_view op, std::string_view operand,
                             bool case_insensitive);
  bool EmailOperatorMatches(std::string_view address, std::string_view op,
                            std::string_view operand);

  template <class Record>
  using Index = std::map<std::string, const Record*, std::less<>>;

  std::shared_ptr<const void> records_alive_;
  std::unique_ptr<NetworkReachabilityGraph> network_reachability_;

  Index<User> users_by_email_;
  Index<Group> groups_by_id_, groups_by_name_;
  Index<Node> nodes_by_id_, nodes_by_name_;
  Index<Tag> tags_by_id_, tags_by_name_;
  Index<Network> networks_by_id_, networks_by_name_;
  Index<Zone> zones_by_id_, zones_by_name_;

  RelationMap user_in_groups_, group_users_;
  RelationMap group_in_groups_, group_groups_;
  std::map<std::string, std::string, std::less<>> node_owners_;
  RelationMap user_nodes_;
  RelationMap node_with_tags_, tag_nodes_;
  RelationMap tag_with_tags_, tag_tags_;
  RelationMap node_networks_, network_nodes_;
  RelationMap network_in_zones_, zone_networks_;
  RelationMap zone_in_zones_, zone_zones_;

  RelationMap group_member_emails_;
  RelationMap tag_member_node_ids_;
  RelationMap zone_member_network_ids_;

  const Snapshot* active_snapshot_ = nullptr;
  std::size_t evaluations_ = 0;
  std::vector<std::string> messages_;

  // Evaluation caches, all keyed by stable addresses of records and selector values.
  std::unordered_map<const Selectors*, std::vector<base::Json>> selector_lists_;
  std::unordered_map<const base::Json*, std::unordered_map<std::string_view, base::Json>>
      normalized_;
  std::unordered_map<const base::Json*, AggregateCandidates> candidates_;
  std::unordered_map<const Network*, std::string> services_texts_;
  std::unordered_map<const Network*, std::vector<std::string>> normalized_addresses_;
  RegexCache regex_;
};

// Builds, validates and evaluates the graph of the manifest. Fails with "invalid dynamic
// membership graph: %s", every problem found joined with "; ".
base::Result<std::shared_ptr<DynamicMembershipGraph>> NewDynamicMembershipGraph(
    const Manifest& manifest);

}  // namespace cv::security
