// The fixed-point evaluation: whole evaluations of every membership and reachableVia edge,
// each reading only the previous one, until an evaluation reproduces its input or the limit is
// reached.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "pkg/security/group.h"
#include "pkg/security/membership_graph.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {
namespace {

constexpr std::size_t kMinimumEvaluations = 8;

}  // namespace

std::vector<std::string> DynamicMembershipGraph::ResolveFixedPoint() {
  if (std::vector<std::string> shapes = ValidateNetworkShapes(); !shapes.empty()) return shapes;

  Snapshot current;
  current.reachable_via_edges = network_reachability_->ExplicitReachableViaEdges();
  const std::size_t limit =
      std::max(kMinimumEvaluations, 4 * (groups_by_id_.size() + tags_by_id_.size() +
                                         zones_by_id_.size() + networks_by_id_.size() + 1));
  for (std::size_t i = 0; i < limit; ++i) {
    active_snapshot_ = &current;
    network_reachability_->SetEffectiveReachableViaEdges(current.reachable_via_edges);
    Snapshot next = ComputeSnapshot();
    ++evaluations_;
    if (next == current) {
      InstallFinalSnapshot(next);
      return network_reachability_->ValidationErrors();
    }
    current = std::move(next);
  }
  InstallFinalSnapshot(current);
  std::vector<std::string> messages{"Dynamic membership fixed-point evaluation did not converge"};
  for (std::string& message : network_reachability_->ValidationErrors()) {
    if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
      messages.push_back(std::move(message));
    }
  }
  return messages;
}

DynamicMembershipGraph::Snapshot DynamicMembershipGraph::ComputeSnapshot() {
  Snapshot next;
  for (const auto& [id, group] : groups_by_id_) {
    next.group_member_emails[id] =
        ComputeMembers(*group, kSelectorTypeGroup, kSelectorTypeUser, group_users_, group_groups_,
                       &DynamicMembershipGraph::ResolveGroupKeys, users_by_email_);
  }
  for (const auto& [id, tag] : tags_by_id_) {
    next.tag_member_node_ids[id] =
        ComputeMembers(*tag, kSelectorTypeTag, kSelectorTypeNode, tag_nodes_, tag_tags_,
                       &DynamicMembershipGraph::ResolveTagKeys, nodes_by_id_);
  }
  next.reachable_via_edges = ComputeReachableViaEdges();
  for (const auto& [id, zone] : zones_by_id_) {
    next.zone_member_network_ids[id] =
        ComputeMembers(*zone, kSelectorTypeZone, kSelectorTypeNetwork, zone_networks_, zone_zones_,
                       &DynamicMembershipGraph::ResolveZoneKeys, networks_by_id_);
  }
  return next;
}

template <class Aggregate, class Member>
KeySet DynamicMembershipGraph::ComputeMembers(
    const Aggregate& aggregate, std::string_view aggregate_type, std::string_view member_type,
    const RelationMap& static_members, const RelationMap& nested,
    const KeySet& (DynamicMembershipGraph::*keys)(std::string_view) const,
    const std::map<std::string, const Member*, std::less<>>& candidates) {
  KeySet members;
  if (auto it = static_members.find(aggregate.ID); it != static_members.end()) {
    members = it->second;
  }
  if (auto it = nested.find(aggregate.ID); it != nested.end()) {
    for (const std::string& child : it->second) {
      const KeySet& child_members = (this->*keys)(child);
      members.insert(child_members.begin(), child_members.end());
    }
  }
  const SourceAggregate source{aggregate_type, aggregate.ID};
  // Matching has no side effects, so a key already added (or already removed) need not be
  // tested again: the outcome is the same as testing every candidate against every selector.
  for (const base::Json& selector : SelectorList(aggregate.Include)) {
    for (const auto& [key, member] : candidates) {
      if (!members.contains(key) && MatchesSelector(*member, member_type, selector, &source)) {
        members.insert(key);
      }
    }
  }
  for (const base::Json& selector : SelectorList(aggregate.Exclude)) {
    for (auto it = members.begin(); it != members.end();) {
      auto candidate = candidates.find(*it);
      if (candidate != candidates.end() &&
          MatchesSelector(*candidate->second, member_type, selector, &source)) {
        it = members.erase(it);
      } else {
        ++it;
      }
    }
  }
  return members;
}

RelationMap DynamicMembershipGraph::ComputeReachableViaEdges() {
  RelationMap edges = network_reachability_->ExplicitReachableViaEdges();
  for (const auto& [id, network] : networks_by_id_) {
    KeySet& targets = edges[id];
    for (const base::Json& selector : SelectorList(network->ReachableViaInclude)) {
      for (const auto& [candidate_id, candidate] : networks_by_id_) {
        if (!targets.contains(candidate_id) &&
            MatchesSelector(*candidate, kSelectorTypeNetwork, selector, nullptr)) {
          targets.insert(candidate_id);
        }
      }
    }
    for (const base::Json& selector : SelectorList(network->ReachableViaExclude)) {
      for (auto it = targets.begin(); it != targets.end();) {
        auto candidate = networks_by_id_.find(*it);
        if (candidate != networks_by_id_.end() &&
            MatchesSelector(*candidate->second, kSelectorTypeNetwork, selector, nullptr)) {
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
  group_member_emails_ = snapshot.group_member_emails;
  tag_member_node_ids_ = snapshot.tag_member_node_ids;
  zone_member_network_ids_ = snapshot.zone_member_network_ids;
  network_reachability_->SetEffectiveReachableViaEdges(snapshot.reachable_via_edges);
  active_snapshot_ = nullptr;
}

}  // namespace cv::security
