#include "pkg/security/reachability.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"

namespace cv::security {
namespace {

template <class Record>
void SortByName(std::vector<const Record*>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record* a, const Record* b) { return a->name < b->name; });
}

template <class Record>
std::vector<const Record*> SortedValues(
    const std::map<std::string, const Record*, std::less<>>& by_id) {
  std::vector<const Record*> out;
  out.reserve(by_id.size());
  for (const auto& [id, record] : by_id) out.push_back(record);
  SortByName(out);
  return out;
}

std::vector<std::string> WithoutRepeats(std::vector<std::string> messages) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& message : messages) {
    if (seen.insert(message).second) out.push_back(std::move(message));
  }
  return out;
}

}  // namespace

NetworkReachabilityGraph::NetworkReachabilityGraph(const std::vector<Node*>& nodes,
                                                   const std::vector<Network*>& networks) {
  for (const Node* node : nodes) {
    for (const auto& [network_id, network] : node->networks_by_id) {
      nodes_by_network_id_[network_id].insert_or_assign(node->id, node);
    }
  }
  for (const Network* network : networks) networks_by_id_.insert_or_assign(network->id, network);
  SetEffectiveReachableViaEdges(ExplicitReachableViaEdges());
}

std::unique_ptr<NetworkReachabilityGraph> NewNetworkReachabilityGraph(
    const std::vector<Node*>& nodes, const std::vector<Network*>& networks) {
  return std::make_unique<NetworkReachabilityGraph>(nodes, networks);
}

RelationMap NetworkReachabilityGraph::ExplicitReachableViaEdges() const {
  RelationMap edges;
  for (const auto& [id, network] : networks_by_id_) {
    KeySet& targets = edges[id];
    for (const auto& [target_id, target] : network->reachable_via_by_id) targets.insert(target_id);
  }
  return edges;
}

void NetworkReachabilityGraph::SetEffectiveReachableViaEdges(const RelationMap& edges) {
  effective_ = edges;
  reverse_.clear();
  for (const auto& [id, targets] : effective_) {
    reverse_[id];
    for (const std::string& target : targets) reverse_[target].insert(id);
  }
  base::MutexLock lock(cache_mutex_);
  forwarding_cache_.clear();
}

std::vector<std::string> NetworkReachabilityGraph::ValidationErrors() const {
  std::vector<std::string> messages;
  for (const auto& [id, network] : networks_by_id_) {
    for (const auto& [target_id, target] : network->reachable_via_by_id) {
      if (target_id == id) {
        messages.push_back(fmt::format("network:{} cannot be reachableVia itself", id));
      }
      if (!networks_by_id_.contains(target_id)) {
        messages.push_back(
            fmt::format("network:{} references missing reachableVia network:{}", id, target_id));
      }
    }
  }
  for (const auto& [id, targets] : effective_) {
    if (targets.contains(id)) {
      messages.push_back(fmt::format("network:{} effective reachableVia contains itself", id));
    }
  }
  if (std::vector<std::string> cycle = FindCycle(); !cycle.empty()) {
    messages.push_back(fmt::format("reachableVia cycle: {}", fmt::join(cycle, " -> ")));
  }
  return WithoutRepeats(std::move(messages));
}

std::vector<std::string> NetworkReachabilityGraph::FindCycle() const {
  enum class State { kOnPath, kFinished };
  std::map<std::string_view, State> state;
  struct Frame {
    std::string_view id;
    KeySet::const_iterator next, end;
  };
  static const KeySet kNoTargets;
  const auto frame_of = [this](std::string_view id) {
    auto it = effective_.find(id);
    const KeySet& targets = it == effective_.end() ? kNoTargets : it->second;
    return Frame{id, targets.begin(), targets.end()};
  };
  for (const auto& [start, network] : networks_by_id_) {
    if (state.contains(start)) continue;
    std::vector<Frame> path{frame_of(start)};
    state[start] = State::kOnPath;
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next == top.end) {
        state[top.id] = State::kFinished;
        path.pop_back();
        continue;
      }
      const std::string_view target = *top.next++;
      auto seen = state.find(target);
      if (seen == state.end()) {
        state[target] = State::kOnPath;
        path.push_back(frame_of(target));
      } else if (seen->second == State::kOnPath) {
        std::vector<std::string> cycle;
        auto first =
            std::find_if(path.begin(), path.end(), [&](const Frame& f) { return f.id == target; });
        for (auto it = first; it != path.end(); ++it) cycle.emplace_back(it->id);
        cycle.emplace_back(target);
        return cycle;
      }
    }
  }
  return {};
}

KeySet NetworkReachabilityGraph::ClosureIDs(std::string_view start,
                                            const RelationMap& edges) const {
  KeySet visited;
  std::vector<std::string_view> pending{start};
  while (!pending.empty()) {
    const std::string_view id = pending.back();
    pending.pop_back();
    auto it = edges.find(id);
    if (it == edges.end()) continue;
    for (const std::string& target : it->second) {
      if (visited.insert(target).second) pending.push_back(target);
    }
  }
  return visited;
}

std::vector<const Network*> NetworkReachabilityGraph::NetworksOf(const KeySet& ids) const {
  std::vector<const Network*> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (auto it = networks_by_id_.find(id); it != networks_by_id_.end()) {
      out.push_back(it->second);
    }
  }
  SortByName(out);
  return out;
}

std::vector<const Node*> NetworkReachabilityGraph::DirectNodes(const Network* network) const {
  if (network == nullptr) return {};
  auto it = nodes_by_network_id_.find(network->id);
  if (it == nodes_by_network_id_.end()) return {};
  return SortedValues(it->second);
}

std::vector<const Network*> NetworkReachabilityGraph::DirectNetworks(const Node* node) const {
  if (node == nullptr) return {};
  std::vector<const Network*> out(node->networks_by_id.size());
  std::transform(node->networks_by_id.begin(), node->networks_by_id.end(), out.begin(),
                 [](const auto& entry) { return entry.second; });
  SortByName(out);
  return out;
}

std::vector<const Node*> NetworkReachabilityGraph::ReachableNodes(const Network* network) const {
  std::vector<const Node*> out = ReachableNodesByID(network);
  SortByName(out);
  return out;
}

std::vector<const Node*> NetworkReachabilityGraph::ReachableNodesByID(
    const Network* network) const {
  if (network == nullptr) return {};
  // Each id once, with the node met first for it; the ids are viewed in the tables' keys.
  std::vector<std::pair<std::string_view, const Node*>> by_id;
  const auto add_attached = [&](std::string_view network_id) {
    auto it = nodes_by_network_id_.find(network_id);
    if (it == nodes_by_network_id_.end()) return;
    for (const auto& [id, node] : it->second) by_id.emplace_back(id, node);
  };
  add_attached(network->id);
  for (const Network* via : NetworksOf(ClosureIDs(network->id, effective_))) add_attached(via->id);
  const auto id_less = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(by_id.begin(), by_id.end(), id_less);
  const auto same_id = [](const auto& a, const auto& b) { return a.first == b.first; };
  by_id.erase(std::unique(by_id.begin(), by_id.end(), same_id), by_id.end());
  std::vector<const Node*> out;
  out.reserve(by_id.size());
  for (const auto& [id, node] : by_id) out.push_back(node);
  return out;
}

std::vector<const Network*> NetworkReachabilityGraph::ReachableNetworks(const Node* node) const {
  if (node == nullptr) return {};
  std::map<std::string, const Network*, std::less<>> by_id;
  for (const auto& [id, network] : node->networks_by_id) {
    by_id.emplace(id, network);
    for (const Network* from : NetworksOf(ClosureIDs(id, reverse_))) by_id.emplace(from->id, from);
  }
  return SortedValues(by_id);
}

std::vector<const Network*> NetworkReachabilityGraph::EffectiveReachableVia(
    const Network* network) const {
  if (network == nullptr) return {};
  auto it = effective_.find(network->id);
  if (it == effective_.end()) return {};
  return NetworksOf(it->second);
}

std::vector<const Network*> NetworkReachabilityGraph::ReachableViaClosure(
    const Network* network) const {
  if (network == nullptr) return {};
  return NetworksOf(ClosureIDs(network->id, effective_));
}

std::vector<const Network*> NetworkReachabilityGraph::ReachableFromClosure(
    const Network* network) const {
  if (network == nullptr) return {};
  return NetworksOf(ClosureIDs(network->id, reverse_));
}

std::vector<const Network*> NetworkReachabilityGraph::ShortestPathToNodeDirectNetwork(
    const Network& network, const Node& node) const {
  if (node.networks_by_id.contains(network.id)) return {&network};
  std::deque<std::vector<std::string_view>> queue{{network.id}};
  std::set<std::string_view> visited{network.id};
  std::vector<std::string_view> found;
  while (!queue.empty() && found.empty()) {
    std::vector<std::string_view> path = std::move(queue.front());
    queue.pop_front();
    auto it = effective_.find(path.back());
    if (it == effective_.end()) continue;
    for (const std::string& target : it->second) {
      if (visited.contains(target)) continue;
      std::vector<std::string_view> extended = path;
      extended.push_back(target);
      if (networks_by_id_.contains(target) && node.networks_by_id.contains(target)) {
        found = std::move(extended);
        break;
      }
      visited.insert(target);
      queue.push_back(std::move(extended));
    }
  }
  if (found.empty()) return {&network};
  std::vector<const Network*> out;
  out.reserve(found.size());
  for (std::string_view id : found) {
    if (auto it = networks_by_id_.find(id); it != networks_by_id_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<NetworkForwardingNode> NetworkReachabilityGraph::ForwardingNodes(
    const Network* network) const {
  if (network == nullptr) return {};
  {
    base::MutexLock lock(cache_mutex_);
    if (auto it = forwarding_cache_.find(network->id); it != forwarding_cache_.end()) {
      return it->second;
    }
  }
  std::vector<NetworkForwardingNode> out;
  for (const Node* node : ReachableNodes(network)) {
    const bool direct = node->networks_by_id.contains(network->id);
    out.push_back(
        {.node = node,
         .mode = direct ? kNetworkForwardingModeDirect : kNetworkForwardingModeReachableVia,
         .path = ShortestPathToNodeDirectNetwork(*network, *node)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NetworkForwardingNode& a, const NetworkForwardingNode& b) {
                     return a.node->name < b.node->name;
                   });
  base::MutexLock lock(cache_mutex_);
  forwarding_cache_.insert_or_assign(network->id, out);
  return out;
}

}  // namespace cv::security
