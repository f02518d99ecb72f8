// PolicyPositions: one build's view of its indexed policy from the local node: the positions of
// routes and targets by id, a route's facts and fallback keys, and the node a route's traffic
// leaves this node by. Read-only once made; it holds the indexed policy shared.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/policy_index.h"

namespace cv::component::connectivity {

class PolicyPositions {
 public:
  // An empty policy, no local node.
  PolicyPositions() = default;
  // The indexed policy (an empty one when null) seen from the node of this id.
  PolicyPositions(std::shared_ptr<const IndexedPolicy> indexed, std::string_view local_node_id);

  const IndexedPolicy& indexed() const { return *indexed_; }
  const std::shared_ptr<const IndexedPolicy>& shared_indexed() const { return indexed_; }
  // The number of the local node among the policy's nodes, or IndexedPolicy::kNoNode.
  NodeNumber local_node() const { return local_node_; }

  // Positions in the policy's routes and targets by id.
  const std::unordered_map<::cv::connectivity::RouteID, std::size_t>& RoutesByID() const;
  const std::unordered_map<::cv::connectivity::TargetID, std::size_t>& TargetsByID() const;
  // The position that the id of the route at this position leads to: itself unless a later
  // route has the same id.
  std::size_t IndexOfRouteID(std::size_t route_index) const;
  // Positions of the routes of this target, in policy order; and the same for the target at
  // this position.
  std::span<const std::size_t> RoutesOfTarget(const ::cv::connectivity::TargetID& target_id) const;
  std::span<const std::size_t> RoutesOfTargetAt(std::size_t target_index) const;

  // Of the route at this position: its facts, its keys and their numbers.
  const IndexedPolicy::RouteFacts& FactsAt(std::size_t route_index) const;
  const std::string& FallbackKeyAt(std::size_t route_index) const;
  const std::string& FallbackPathKeyAt(std::size_t route_index) const;
  FallbackKeyNumber FallbackGroupAt(std::size_t route_index) const;
  FallbackKeyNumber FallbackPathAt(std::size_t route_index) const;

  // The node the route at this position runs through: its destination node when it starts
  // here, its source node when it ends here, else its destination node; its number and id.
  NodeNumber HopNodeAt(std::size_t route_index) const;
  const std::string& HopAt(std::size_t route_index) const;
  // Whether the node is neither empty nor the local node, so that a route through it needs a
  // peer.
  bool RemoteNode(NodeNumber node) const;

 private:
  std::shared_ptr<const IndexedPolicy> indexed_ = IndexPolicy({});  // never null
  NodeNumber local_node_ = IndexedPolicy::kNoNode;
};

}  // namespace cv::component::connectivity
