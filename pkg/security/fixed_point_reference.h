// For this package's tests: the fixed point evaluated the straightforward way (every selector
// tested against every candidate in every evaluation, effective memberships found by testing
// every candidate aggregate, the limit always run to), next to the graph's own evaluation, each
// on a freshly prepared graph of the same manifest, with what each one installed.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/security/manifest.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/reachability.h"

namespace cv::security {

class FixedPointTestPeer {
 public:
  struct Outcome {
    // Every message of construction, in order; empty on success.
    std::vector<std::string> messages;
    std::size_t evaluations = 0;
    // "group:<id>" (and "tag:", "zone:") to the sorted member keys that were installed.
    std::map<std::string, std::vector<std::string>> members;
    RelationMap edges;
    // The graph, when construction succeeded.
    std::shared_ptr<DynamicMembershipGraph> graph;

    friend bool operator==(const Outcome& a, const Outcome& b) {
      return a.messages == b.messages && a.evaluations == b.evaluations && a.members == b.members &&
             a.edges == b.edges;
    }
  };

  static Outcome Evaluated(const Manifest& manifest) {
    return Run(manifest, [](DynamicMembershipGraph& g) { return g.ResolveFixedPoint(); });
  }

  static Outcome Reference(const Manifest& manifest) { return Run(manifest, &ReferenceFixedPoint); }

 private:
  using Graph = DynamicMembershipGraph;

  template <class Evaluate>
  static Outcome Run(const Manifest& manifest, Evaluate evaluate) {
    std::shared_ptr<Graph> graph = Graph::Prepare(manifest);
    Outcome out;
    out.messages = graph->messages_;
    if (!out.messages.empty()) return out;
    out.messages = evaluate(*graph);
    out.evaluations = graph->evaluations_;
    for (const Graph::AggregateKind kind : {Graph::kGroups, Graph::kTags, Graph::kZones}) {
      const Graph::AggregateTable& table = graph->aggregates_[kind];
      for (Graph::DenseId a = 0; a < table.aggregates.size() && a < graph->installed_[kind].size();
           ++a) {
        std::vector<std::string>& keys = out.members[std::string(table.type) + ":" +
                                                     std::string(table.aggregates[a]->EntityID())];
        for (const Graph::DenseId id : graph->MemberIds(kind, a)) {
          keys.emplace_back(graph->members_[kind][id]->EntityID());
        }
        std::sort(keys.begin(), keys.end());
      }
    }
    out.edges = graph->network_reachability_->EffectiveReachableViaEdges();
    if (out.messages.empty()) out.graph = graph;
    return out;
  }

  static std::vector<std::string> ReferenceFixedPoint(Graph& g) {
    if (std::vector<std::string> shapes = g.ValidateNetworkShapes(); !shapes.empty()) return shapes;
    Graph::Snapshot current = g.InitialSnapshot();
    const std::size_t limit =
        std::max<std::size_t>(8, 4 * (g.groups_by_id_.size() + g.tags_by_id_.size() +
                                      g.zones_by_id_.size() + g.networks_by_id_.size() + 1));
    for (std::size_t i = 0; i < limit; ++i) {
      g.active_snapshot_ = &current;
      g.network_reachability_->SetEffectiveReachableViaEdges(current.reachable_via_edges);
      Graph::Snapshot next;
      for (const Graph::AggregateKind kind : {Graph::kGroups, Graph::kTags, Graph::kZones}) {
        for (Graph::DenseId a = 0; a < g.aggregates_[kind].aggregates.size(); ++a) {
          next.members[kind].push_back(Graph::NewMemberSet(Members(g, kind, a)));
        }
      }
      next.reachable_via_edges = Edges(g);
      Graph::Seal(next);
      ++g.evaluations_;
      if (Graph::SameSnapshots(next, current)) {
        g.InstallFinalSnapshot(next);
        return g.network_reachability_->ValidationErrors();
      }
      current = std::move(next);
    }
    g.InstallFinalSnapshot(current);
    std::vector<std::string> messages{"Dynamic membership fixed-point evaluation did not converge"};
    for (std::string& message : g.network_reachability_->ValidationErrors()) {
      if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
        messages.push_back(std::move(message));
      }
    }
    return messages;
  }

  static Graph::IdSet Members(Graph& g, Graph::AggregateKind kind, Graph::DenseId a) {
    const Graph::AggregateTable& table = g.aggregates_[kind];
    std::set<Graph::DenseId> members(table.static_members[a].begin(),
                                     table.static_members[a].end());
    for (const Graph::DenseId child : table.nested[a]) {
      const Graph::IdSet& child_members = g.MemberIds(kind, child);
      members.insert(child_members.begin(), child_members.end());
    }
    const Graph::SourceAggregate source{table.type, table.aggregates[a]->EntityID()};
    const std::vector<const Entity*>& candidates = g.members_[kind];
    for (const base::Json& selector : *table.include[a]) {
      for (Graph::DenseId i = 0; i < candidates.size(); ++i) {
        if (g.MatchesSelector(*candidates[i], table.member_type, selector, &source)) {
          members.insert(i);
        }
      }
    }
    for (const base::Json& selector : *table.exclude[a]) {
      for (Graph::DenseId i = 0; i < candidates.size(); ++i) {
        if (g.MatchesSelector(*candidates[i], table.member_type, selector, &source)) {
          members.erase(i);
        }
      }
    }
    return Graph::IdSet(members.begin(), members.end());
  }

  static RelationMap Edges(Graph& g) {
    RelationMap edges = g.network_reachability_->ExplicitReachableViaEdges();
    for (const auto& [id, network] : g.networks_by_id_) {
      KeySet& targets = edges[std::string(id)];
      for (const base::Json& selector : g.SelectorList(network->reachable_via_include)) {
        for (const auto& [candidate_id, candidate] : g.networks_by_id_) {
          if (g.MatchesSelector(*candidate, kSelectorTypeNetwork, selector, nullptr)) {
            targets.emplace(candidate_id);
          }
        }
      }
      for (const base::Json& selector : g.SelectorList(network->reachable_via_exclude)) {
        for (const auto& [candidate_id, candidate] : g.networks_by_id_) {
          if (g.MatchesSelector(*candidate, kSelectorTypeNetwork, selector, nullptr)) {
            targets.erase(std::string(candidate_id));
          }
        }
      }
    }
    return edges;
  }
};

}  // namespace cv::security
