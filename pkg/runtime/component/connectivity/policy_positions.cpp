#include "pkg/runtime/component/connectivity/policy_positions.h"

#include <utility>

namespace cv::component::connectivity {

PolicyPositions::PolicyPositions(std::shared_ptr<const IndexedPolicy> indexed,
                                 std::string_view local_node_id)
    : indexed_(indexed != nullptr ? std::move(indexed) : IndexPolicy({})),
      local_node_(indexed_->NodeNumberOf(local_node_id)) {}

const std::unordered_map<RouteID, std::size_t>& PolicyPositions::RoutesByID() const {
  return indexed_->routes_by_id;
}

const std::unordered_map<TargetID, std::size_t>& PolicyPositions::TargetsByID() const {
  return indexed_->targets_by_id;
}

std::span<const std::size_t> PolicyPositions::RoutesOfTarget(const TargetID& target_id) const {
  auto it = indexed_->routes_by_target.find(target_id);
  if (it == indexed_->routes_by_target.end()) return {};
  return it->second;
}

std::span<const std::size_t> PolicyPositions::RoutesOfTargetAt(std::size_t target_index) const {
  return indexed_->RoutesOfTargetAt(target_index);
}

const IndexedPolicy::RouteFacts& PolicyPositions::FactsAt(std::size_t route_index) const {
  return indexed_->route_facts.at(route_index);
}

const std::string& PolicyPositions::FallbackKeyAt(std::size_t route_index) const {
  return indexed_->route_keys.at(route_index).fallback_key;
}

const std::string& PolicyPositions::FallbackPathKeyAt(std::size_t route_index) const {
  return indexed_->route_keys.at(route_index).fallback_path_key;
}

FallbackKeyNumber PolicyPositions::FallbackGroupAt(std::size_t route_index) const {
  return FactsAt(route_index).fallback_group;
}

FallbackKeyNumber PolicyPositions::FallbackPathAt(std::size_t route_index) const {
  return FactsAt(route_index).fallback_path;
}

NodeNumber PolicyPositions::HopNodeAt(std::size_t route_index) const {
  const IndexedPolicy::RouteFacts& facts = FactsAt(route_index);
  if (facts.src_node == local_node_) return facts.dst_node;
  if (facts.dst_node == local_node_) return facts.src_node;
  return facts.dst_node;
}

const std::string& PolicyPositions::HopAt(std::size_t route_index) const {
  return indexed_->node_ids[HopNodeAt(route_index)];
}

bool PolicyPositions::RemoteNode(NodeNumber node) const {
  // The ids ascend with their numbers, so that only the first can be blank: the others are
  // never read.
  return node != local_node_ && (node != 0 || !indexed_->node_ids.front().empty());
}

std::size_t PolicyPositions::IndexOfRouteID(std::size_t route_index) const {
  // Distinct ids, the common case, each lead to their own position.
  if (RoutesByID().size() == indexed_->route_facts.size()) return route_index;
  return indexed_->route_id_positions.at(route_index);
}

}  // namespace cv::component::connectivity
