// What one evaluation of the fixed point may skip: a selector's result for a candidate depends
// only on the member sets and edges that the selector reads, so when none of them changed
// between the last two snapshots the previous results stand. The inputs are found from the
// selector's relationship fields; where the aggregates read cannot be narrowed to named ones,
// every set of the kind counts.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "pkg/security/membership_graph.h"

namespace cv::security {

DynamicMembershipGraph::SelectorInputs DynamicMembershipGraph::InputsOf(const base::Json& selector,
                                                                        std::string_view type) {
  SelectorInputs inputs;
  CollectInputs(selector, type, inputs);
  return inputs;
}

void DynamicMembershipGraph::CollectInputs(const base::Json& selector, std::string_view type,
                                           SelectorInputs& inputs) {
  if (!selector.is_object()) return;
  for (const auto& [key, value] : selector.items()) {
    if (key == "$and" || key == "$or") {
      if (value.is_array()) {
        for (const base::Json& element : value) CollectInputs(element, type, inputs);
      }
      continue;
    }
    if (key == "$not") {
      CollectInputs(value, type, inputs);
      continue;
    }
    const DynamicMembershipFieldSpec* spec = FindDynamicMembershipField(type, key);
    if (spec == nullptr || spec->kind != kFieldKindRelationship) continue;
    // Effective memberships read the candidate aggregates' sets; member fields read the set
    // of whichever aggregate is related; reachability fields read the edges.
    const auto effective = [&](AggregateKind kind) {
      const AggregateCandidates& candidates = CandidatesFor(kind, value);
      inputs.source = inputs.source || candidates.exclude_source;
      if (!candidates.restricted) {
        inputs.all_sets[kind] = true;
        return;
      }
      std::vector<DenseId>& ids = inputs.sets[kind];
      ids.insert(ids.end(), candidates.aggregates.begin(), candidates.aggregates.end());
    };
    if (type == kSelectorTypeUser && key == "inGroups") effective(kGroups);
    if (type == kSelectorTypeNode && key == "withTags") effective(kTags);
    if (type == kSelectorTypeNetwork && key == "inZones") effective(kZones);
    if (type == kSelectorTypeGroup && key == "users") inputs.all_sets[kGroups] = true;
    if (type == kSelectorTypeTag && key == "nodes") inputs.all_sets[kTags] = true;
    if (type == kSelectorTypeZone && key == "networks") inputs.all_sets[kZones] = true;
    if ((type == kSelectorTypeNode && key == "networks") ||
        (type == kSelectorTypeNetwork &&
         (key == "node" || key == "reachableVia" || key == "reachableFrom"))) {
      inputs.edges = true;
    }
    if (value.is_array()) {
      for (const base::Json& element : value) CollectInputs(element, spec->target, inputs);
    } else {
      CollectInputs(value, spec->target, inputs);
    }
  }
}

void DynamicMembershipGraph::NoteChanges(const Snapshot* previous, const Snapshot& current) {
  everything_changed_ = previous == nullptr;
  edges_changed_ =
      everything_changed_ || previous->reachable_via_edges != current.reachable_via_edges;
  static const MemberSetRef kEmpty = NewMemberSet({});
  for (const AggregateKind kind : {kGroups, kTags, kZones}) {
    const std::size_t n = aggregates_[kind].aggregates.size();
    changed_[kind].assign(n, everything_changed_);
    any_changed_[kind] = everything_changed_;
    if (everything_changed_) continue;
    // A missing set reads as an empty one.
    const auto set_in = [&](const Snapshot& s, DenseId a) -> const MemberSetRef& {
      return a < s.members[kind].size() ? s.members[kind][a] : kEmpty;
    };
    for (DenseId a = 0; a < n; ++a) {
      const MemberSetRef& before = set_in(*previous, a);
      const MemberSetRef& after = set_in(current, a);
      if (before != after && before->ids != after->ids) {
        changed_[kind][a] = true;
        any_changed_[kind] = true;
      }
    }
  }
  for (auto& [selector, memo] : memos_) {
    if (Changed(memo.inputs)) std::fill(memo.results.begin(), memo.results.end(), -1);
  }
}

bool DynamicMembershipGraph::Changed(const SelectorInputs& inputs) const {
  if (everything_changed_ || (inputs.edges && edges_changed_)) return true;
  for (const AggregateKind kind : {kGroups, kTags, kZones}) {
    if (!any_changed_[kind]) continue;
    if (inputs.all_sets[kind]) return true;
    for (const DenseId id : inputs.sets[kind]) {
      if (changed_[kind][id]) return true;
    }
  }
  return false;
}

// Equal selectors of one type share their results, unless they read the aggregate under
// evaluation: then only the same aggregate's copies do.
DynamicMembershipGraph::SelectorMemo& DynamicMembershipGraph::MemoFor(const base::Json& selector,
                                                                      std::string_view type,
                                                                      const SourceAggregate* source,
                                                                      std::size_t candidates) {
  auto known = memo_of_.find(&selector);
  if (known != memo_of_.end()) return *known->second;
  SelectorInputs inputs = InputsOf(selector, type);
  std::string key =
      fmt::format("{}\n{}\n{}\n{}", type, inputs.source && source != nullptr ? source->type : "",
                  inputs.source && source != nullptr ? source->id : "", selector.dump());
  auto [it, inserted] = memos_.try_emplace(std::move(key));
  if (inserted) {
    it->second.inputs = std::move(inputs);
    it->second.results.assign(candidates, -1);
  }
  memo_of_.emplace(&selector, &it->second);
  return it->second;
}

bool DynamicMembershipGraph::MemoMatches(SelectorMemo& memo, std::size_t candidate,
                                         const Entity& entity, std::string_view type,
                                         const base::Json& selector,
                                         const SourceAggregate* source) {
  std::int8_t& result = memo.results[candidate];
  if (result < 0) result = MatchesSelector(entity, type, selector, source) ? 1 : 0;
  return result == 1;
}

void DynamicMembershipGraph::BuildMemberIndex() {
  for (const AggregateKind kind : {kGroups, kTags, kZones}) {
    if (member_index_ready_ && !any_changed_[kind]) continue;
    std::vector<std::vector<DenseId>>& index = member_index_[kind];
    index.assign(members_[kind].size(), {});
    const std::vector<MemberSetRef>& sets = active_snapshot_->members[kind];
    for (DenseId a = 0; a < sets.size(); ++a) {
      for (const DenseId id : sets[a]->ids) index[id].push_back(a);
    }
  }
  member_index_ready_ = true;
}

}  // namespace cv::security
