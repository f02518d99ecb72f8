// The fixed-point evaluation: whole evaluations of every membership and reachableVia edge,
// each reading only the previous one, until an evaluation reproduces its input or the limit is
// reached.
//
// An evaluation is a pure function of the snapshot it reads, which makes two shortcuts exact:
// a selector whose inputs did not change keeps its results (fixed_point_inputs.cpp), and once
// an evaluation reproduces an earlier, different snapshot the sequence repeats with that period
// for ever, so the snapshot the limit would reach is known without evaluating on to it.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"

namespace cv::security {
namespace {

constexpr std::size_t kMinimumEvaluations = 8;

void Mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

DynamicMembershipGraph::MemberSetRef DynamicMembershipGraph::NewMemberSet(IdSet ids) {
  auto set = std::make_shared<MemberSet>();
  std::size_t hash = ids.size();
  for (const DenseId id : ids) Mix(hash, id);
  set->hash = hash;
  set->ids = std::move(ids);
  return set;
}

// The snapshot's hash, from its sets' hashes and its edges.
void DynamicMembershipGraph::Seal(Snapshot& snapshot) {
  std::size_t hash = 0;
  for (const std::vector<MemberSetRef>& sets : snapshot.members) {
    Mix(hash, sets.size());
    for (const MemberSetRef& set : sets) Mix(hash, set->hash);
  }
  for (const auto& [id, targets] : snapshot.reachable_via_edges) {
    Mix(hash, std::hash<std::string_view>()(id));
    for (const std::string& target : targets) Mix(hash, std::hash<std::string_view>()(target));
  }
  snapshot.hash = hash;
}

bool DynamicMembershipGraph::SameSnapshots(const Snapshot& a, const Snapshot& b) {
  if (a.hash != b.hash) return false;
  for (std::size_t k = 0; k < a.members.size(); ++k) {
    if (a.members[k].size() != b.members[k].size()) return false;
    for (std::size_t i = 0; i < a.members[k].size(); ++i) {
      const auto& x = a.members[k][i];
      const auto& y = b.members[k][i];
      if (x != y && (x->hash != y->hash || x->ids != y->ids)) return false;
    }
  }
  return a.reachable_via_edges == b.reachable_via_edges;
}

DynamicMembershipGraph::Snapshot DynamicMembershipGraph::InitialSnapshot() const {
  Snapshot initial;
  initial.reachable_via_edges = network_reachability_->ExplicitReachableViaEdges();
  Seal(initial);
  return initial;
}

std::vector<std::string> DynamicMembershipGraph::ResolveFixedPoint() {
  if (std::vector<std::string> shapes = ValidateNetworkShapes(); !shapes.empty()) return shapes;

  const std::size_t limit =
      std::max(kMinimumEvaluations, 4 * (groups_by_id_.size() + tags_by_id_.size() +
                                         zones_by_id_.size() + networks_by_id_.size() + 1));
  // Every snapshot read so far: history[i] is the input of evaluation i + 1.
  std::vector<Snapshot> history;
  Snapshot current = InitialSnapshot();
  for (std::size_t i = 0; i < limit; ++i) {
    active_snapshot_ = &current;
    network_reachability_->SetEffectiveReachableViaEdges(current.reachable_via_edges);
    NoteChanges(history.empty() ? nullptr : &history.back(), current);
    BuildMemberIndex();
    Snapshot next = ComputeSnapshot(current);
    ++evaluations_;
    if (SameSnapshots(next, current)) {
      InstallFinalSnapshot(next);
      return network_reachability_->ValidationErrors();
    }
    history.push_back(std::move(current));
    for (std::size_t j = 0; j < history.size(); ++j) {
      if (SameSnapshots(history[j], next)) {
        // next is snapshot i + 1 and equals snapshot j: from j on the snapshots repeat with
        // period i + 1 - j, and the limit would stop at snapshot limit.
        const std::size_t period = i + 1 - j;
        evaluations_ = limit;
        return NotConverged(history[j + (limit - j) % period]);
      }
    }
    current = std::move(next);
  }
  return NotConverged(current);
}

std::vector<std::string> DynamicMembershipGraph::NotConverged(const Snapshot& last) {
  InstallFinalSnapshot(last);
  std::vector<std::string> messages{"Dynamic membership fixed-point evaluation did not converge"};
  for (std::string& message : network_reachability_->ValidationErrors()) {
    if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
      messages.push_back(std::move(message));
    }
  }
  return messages;
}

DynamicMembershipGraph::Snapshot DynamicMembershipGraph::ComputeSnapshot(const Snapshot& current) {
  Snapshot next;
  for (const AggregateKind kind : {kGroups, kTags}) {
    const std::size_t n = aggregates_[kind].aggregates.size();
    next.members[kind].reserve(n);
    for (DenseId a = 0; a < n; ++a) next.members[kind].push_back(ComputeMembers(kind, a, current));
  }
  next.reachable_via_edges = ComputeReachableViaEdges();
  const std::size_t zones = aggregates_[kZones].aggregates.size();
  next.members[kZones].reserve(zones);
  for (DenseId a = 0; a < zones; ++a)
    next.members[kZones].push_back(ComputeMembers(kZones, a, current));
  Seal(next);
  return next;
}

DynamicMembershipGraph::MemberSetRef DynamicMembershipGraph::ComputeMembers(
    AggregateKind kind, DenseId aggregate, const Snapshot& current) {
  const AggregateTable& table = aggregates_[kind];
  const std::vector<base::Json>& include = *table.include[aggregate];
  const std::vector<base::Json>& exclude = *table.exclude[aggregate];
  const std::vector<const Entity*>& candidates = members_[kind];
  const MemberSetRef* previous =
      aggregate < current.members[kind].size() ? &current.members[kind][aggregate] : nullptr;

  const SourceAggregate source{table.type, table.aggregates[aggregate]->EntityID()};
  // Unchanged inputs give the previous evaluation's set again.
  if (previous != nullptr && !everything_changed_) {
    bool same = std::none_of(table.nested[aggregate].begin(), table.nested[aggregate].end(),
                             [&](DenseId child) { return changed_[kind][child]; });
    for (const auto* list : {&include, &exclude}) {
      for (const base::Json& selector : *list) {
        same = same &&
               !Changed(MemoFor(selector, table.member_type, &source, candidates.size()).inputs);
      }
    }
    if (same) return *previous;
  }

  std::vector<std::uint8_t>& in = scratch_;
  in.assign(candidates.size(), 0);
  for (const DenseId id : table.static_members[aggregate]) in[id] = 1;
  for (const DenseId child : table.nested[aggregate]) {
    for (const DenseId id : MemberIds(kind, child)) in[id] = 1;
  }
  // Matching has no side effects, so a key already added (or already removed) need not be
  // tested again: the outcome is the same as testing every candidate against every selector.
  for (const base::Json& selector : include) {
    SelectorMemo& memo = MemoFor(selector, table.member_type, &source, candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!in[i] && MemoMatches(memo, i, *candidates[i], table.member_type, selector, &source)) {
        in[i] = 1;
      }
    }
  }
  for (const base::Json& selector : exclude) {
    SelectorMemo& memo = MemoFor(selector, table.member_type, &source, candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (in[i] && MemoMatches(memo, i, *candidates[i], table.member_type, selector, &source)) {
        in[i] = 0;
      }
    }
  }
  IdSet ids;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (in[i]) ids.push_back(static_cast<DenseId>(i));
  }
  if (previous != nullptr && (*previous)->ids == ids) return *previous;
  return NewMemberSet(std::move(ids));
}

RelationMap DynamicMembershipGraph::ComputeReachableViaEdges() {
  RelationMap edges = network_reachability_->ExplicitReachableViaEdges();
  const std::vector<const Entity*>& networks = members_[kZones];
  for (const Entity* network_entity : networks) {
    const auto& network = static_cast<const Network&>(*network_entity);
    KeySet& targets = edges[network.id];
    for (const base::Json& selector : SelectorList(network.reachable_via_include)) {
      SelectorMemo& memo = MemoFor(selector, kSelectorTypeNetwork, nullptr, networks.size());
      for (std::size_t i = 0; i < networks.size(); ++i) {
        const std::string_view id = networks[i]->EntityID();
        if (!targets.contains(id) &&
            MemoMatches(memo, i, *networks[i], kSelectorTypeNetwork, selector, nullptr)) {
          targets.emplace(id);
        }
      }
    }
    for (const base::Json& selector : SelectorList(network.reachable_via_exclude)) {
      SelectorMemo& memo = MemoFor(selector, kSelectorTypeNetwork, nullptr, networks.size());
      for (auto it = targets.begin(); it != targets.end();) {
        auto candidate = networks_by_id_.find(*it);
        if (candidate != networks_by_id_.end() &&
            MemoMatches(memo, dense_ids_.at(candidate->second), *candidate->second,
                        kSelectorTypeNetwork, selector, nullptr)) {
          it = targets.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  return edges;
}

void DynamicMembershipGraph::InstallFinalSnapshot(const Snapshot& snapshot) {
  installed_ = snapshot.members;
  network_reachability_->SetEffectiveReachableViaEdges(snapshot.reachable_via_edges);
  active_snapshot_ = nullptr;
  member_index_ready_ = false;
}

}  // namespace cv::security
