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

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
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
  // graph, callers use the node's own networks_by_id.)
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

  // The tests' straightforward evaluation, run on the same prepared graph.
  friend class FixedPointTestPeer;

  // Dense ids: positions in the key order of an index (users by e-mail, the others by id).
  using DenseId = std::uint32_t;
  static constexpr DenseId kNoId = static_cast<DenseId>(-1);
  using IdSet = std::vector<DenseId>;  // ascending, each id once

  // The three aggregate kinds, as indexes into per-kind tables.
  enum AggregateKind : std::size_t { kGroups = 0, kTags = 1, kZones = 2 };
  static constexpr std::size_t kAggregateKinds = 3;

  // One evaluated member set; snapshots share the sets that an evaluation left unchanged.
  struct MemberSet {
    IdSet ids;
    std::size_t hash = 0;
  };
  using MemberSetRef = std::shared_ptr<const MemberSet>;

  // One complete evaluation state; built whole and never changed afterwards. Before the first
  // evaluation the member tables are empty (no aggregate has a set yet).
  struct Snapshot {
    std::array<std::vector<MemberSetRef>, kAggregateKinds> members;
    RelationMap reachable_via_edges;
    std::size_t hash = 0;
  };

  // An aggregate kind's records and static relations in dense form.
  struct AggregateTable {
    std::string_view type;         // "group", "tag", "zone"
    std::string_view member_type;  // "user", "node", "network"
    std::vector<const Entity*> aggregates;
    std::vector<IdSet> static_members;
    std::vector<std::vector<DenseId>> nested;
    std::vector<const std::vector<base::Json>*> include, exclude;
  };

  // The member sets and edges that matching one selector may read: per aggregate kind every set
  // or only those listed, and whether it reads reachableVia edges.
  struct SelectorInputs {
    std::array<bool, kAggregateKinds> all_sets{};
    std::array<std::vector<DenseId>, kAggregateKinds> sets;
    bool edges = false;
    bool source = false;  // whether the aggregate under evaluation is left out of candidates
  };

  // The results of one selector per candidate (-1 unknown), valid while its inputs stay.
  struct SelectorMemo {
    SelectorInputs inputs;
    std::vector<std::int8_t> results;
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

  // Candidate aggregates of an effective-membership condition, computed once per condition:
  // the named ones when the condition names aggregates, else every aggregate of the kind.
  struct AggregateCandidates {
    std::vector<DenseId> aggregates;
    bool restricted = false;
    bool exclude_source = false;
  };

  explicit DynamicMembershipGraph(const Manifest& manifest);

  // Construction (membership_graph_build.cpp). Prepare runs every static stage; its
  // messages are in messages_.
  static std::shared_ptr<DynamicMembershipGraph> Prepare(const Manifest& manifest);
  void BuildIndexes(const Manifest& manifest);
  void BuildStaticRelationships(const Manifest& manifest);
  void BuildAggregateTables();
  void ValidateSelectors(const Manifest& manifest);
  void ValidateStaticAggregateHierarchy();
  const std::vector<base::Json>& SelectorList(const Selectors& selectors) const;

  // Dense ids of indexed records; a record of the same key that the index does not hold (a
  // later duplicate, another manifest's) maps to the indexed one, an unknown key to kNoId.
  DenseId AggregateId(AggregateKind kind, const Entity& aggregate) const;
  DenseId MemberId(AggregateKind kind, const Entity& member) const;
  // Member sets: the active snapshot's while the fixed point runs, else the installed ones.
  const IdSet& MemberIds(AggregateKind kind, DenseId aggregate) const;
  Entities MemberEntities(AggregateKind kind, const Entity* aggregate) const;
  std::vector<std::string> ValidateNetworkShapes() const;

  // Fixed point (fixed_point.cpp).
  std::vector<std::string> ResolveFixedPoint();
  Snapshot InitialSnapshot() const;
  Snapshot ComputeSnapshot(const Snapshot& current);
  MemberSetRef ComputeMembers(AggregateKind kind, DenseId aggregate, const Snapshot& current);
  RelationMap ComputeReachableViaEdges();
  std::vector<std::string> NotConverged(const Snapshot& last);
  void InstallFinalSnapshot(const Snapshot& snapshot);
  static MemberSetRef NewMemberSet(IdSet ids);
  static void Seal(Snapshot& snapshot);
  static bool SameSnapshots(const Snapshot& a, const Snapshot& b);

  // What changed between two evaluations, and the selector results it leaves valid
  // (fixed_point_inputs.cpp).
  SelectorInputs InputsOf(const base::Json& selector, std::string_view type);
  void CollectInputs(const base::Json& selector, std::string_view type, SelectorInputs& inputs);
  void NoteChanges(const Snapshot* previous, const Snapshot& current);
  bool Changed(const SelectorInputs& inputs) const;
  SelectorMemo& MemoFor(const base::Json& selector, std::string_view type,
                        const SourceAggregate* source, std::size_t candidates);
  bool MemoMatches(SelectorMemo& memo, std::size_t candidate, const Entity& entity,
                   std::string_view type, const base::Json& selector,
                   const SourceAggregate* source);
  void BuildMemberIndex();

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
  const AggregateCandidates& CandidatesFor(AggregateKind kind, const base::Json& value);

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
  MemberRefs EffectiveAggregates(AggregateKind kind, const Entity& member, const base::Json& value,
                                 const SourceAggregate* source);
  MemberRefs RefsFromIds(const IdSet& ids, AggregateKind kind) const;
  MemberRefs RefsFromKeys(const KeySet& keys, std::string_view type) const;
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
  using Index = std::map<std::string_view, const Record*, std::less<>>;

  std::shared_ptr<const void> records_alive_;
  std::unique_ptr<NetworkReachabilityGraph> network_reachability_;

  Index<User> users_by_email_;
  Index<Group> groups_by_id_, groups_by_name_;
  Index<Node> nodes_by_id_, nodes_by_name_;
  Index<Tag> tags_by_id_, tags_by_name_;
  Index<Network> networks_by_id_, networks_by_name_;
  Index<Zone> zones_by_id_, zones_by_name_;

  // The static relations among aggregates, by id; those between members and aggregates are
  // kept in dense form below.
  RelationMap group_in_groups_, group_groups_;
  RelationMap tag_with_tags_, tag_tags_;
  RelationMap zone_in_zones_, zone_zones_;

  // Dense form: the members of each kind (users, nodes, networks) in index order, the dense id
  // of every indexed record, the aggregate tables, the nodes of each user and the owner of
  // each node.
  std::array<std::vector<const Entity*>, kAggregateKinds> members_;
  std::unordered_map<const Entity*, DenseId> dense_ids_;
  std::array<AggregateTable, kAggregateKinds> aggregates_;
  std::vector<IdSet> user_node_ids_;
  std::vector<DenseId> node_owner_ids_;

  // The evaluated result, one set per aggregate.
  std::array<std::vector<MemberSetRef>, kAggregateKinds> installed_;

  const Snapshot* active_snapshot_ = nullptr;
  std::size_t evaluations_ = 0;
  std::vector<std::string> messages_;

  // Evaluation state of the fast path: what the last evaluation changed, the selector results
  // it left valid, and for each member the aggregates holding it in the active snapshot.
  std::array<std::vector<bool>, kAggregateKinds> changed_;
  std::array<bool, kAggregateKinds> any_changed_{};
  bool edges_changed_ = true;
  bool everything_changed_ = true;
  std::unordered_map<std::string, SelectorMemo> memos_;
  std::unordered_map<const base::Json*, SelectorMemo*> memo_of_;
  std::array<std::vector<std::vector<DenseId>>, kAggregateKinds> member_index_;
  bool member_index_ready_ = false;
  std::vector<std::uint8_t> scratch_;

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
