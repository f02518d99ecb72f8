// NetworkReachabilityGraph: for one manifest, the nodes attached to each network and the
// effective reachableVia edges between networks (a network A reachable via B is reached through
// the nodes attached to B, which forward into A). Answers which nodes reach a network, which
// networks a node reaches, both closures of the edges, and the shortest chain each forwarding
// node forwards along. Every walk visits targets in ascending id order and every list comes out
// sorted, so no answer depends on hash order.
//
// Built and evaluated on the thread that builds the dynamic membership graph; afterwards it is
// read-only except for the forwarding cache, which a lock guards so that readers of a published
// manifest may ask from any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace cv::security {

struct Network;
struct Node;

// A set of ids or member keys, and a map from a key to such a set.
using KeySet = std::set<std::string, std::less<>>;
using RelationMap = std::map<std::string, KeySet, std::less<>>;

using NetworkForwardingMode = std::string_view;
inline constexpr NetworkForwardingMode kNetworkForwardingModeDirect = "direct";
inline constexpr NetworkForwardingMode kNetworkForwardingModeReachableVia = "reachableVia";

struct NetworkForwardingNode {
  const Node* node = nullptr;
  NetworkForwardingMode mode;
  // From the network asked about to a network the node is attached to, both ends included.
  std::vector<const Network*> path;
};

class NetworkReachabilityGraph {
 public:
  // The explicit edges are the networks' own reachable_via_by_id.
  NetworkReachabilityGraph(const std::vector<Node*>& nodes, const std::vector<Network*>& networks);
  NetworkReachabilityGraph(const NetworkReachabilityGraph&) = delete;
  NetworkReachabilityGraph& operator=(const NetworkReachabilityGraph&) = delete;

  // For every network, the ids of its own reachable_via_by_id (an empty set when it has none).
  RelationMap ExplicitReachableViaEdges() const;
  // Replaces the effective edges by a copy, rebuilds the reverse edges, empties the cache.
  void SetEffectiveReachableViaEdges(const RelationMap& edges);
  const RelationMap& EffectiveReachableViaEdges() const { return effective_; }
  // Self edges, missing targets and the first cycle; empty when the edges are valid.
  std::vector<std::string> ValidationErrors() const;

  // All sorted by name; an absent argument gives an empty list.
  std::vector<const Node*> DirectNodes(const Network* network) const;
  std::vector<const Network*> DirectNetworks(const Node* node) const;
  std::vector<const Node*> ReachableNodes(const Network* network) const;
  std::vector<const Network*> ReachableNetworks(const Node* node) const;
  std::vector<const Network*> EffectiveReachableVia(const Network* network) const;
  // ReachableNodes in id order, each id once: for callers that need no names.
  std::vector<const Node*> ReachableNodesByID(const Network* network) const;
  // The networks reached by following the edges (the reverse edges) from the network; the
  // network itself only when a cycle leads back to it.
  std::vector<const Network*> ReachableViaClosure(const Network* network) const;
  std::vector<const Network*> ReachableFromClosure(const Network* network) const;
  // Every node of ReachableNodes with its mode and shortest path, sorted by node name. Cached
  // per network; the caller gets its own copy.
  std::vector<NetworkForwardingNode> ForwardingNodes(const Network* network) const;

 private:
  KeySet ClosureIDs(std::string_view start, const RelationMap& edges) const;
  std::vector<const Network*> NetworksOf(const KeySet& ids) const;
  std::vector<const Network*> ShortestPathToNodeDirectNetwork(const Network& network,
                                                              const Node& node) const;
  std::vector<std::string> FindCycle() const;

  std::map<std::string, std::map<std::string, const Node*, std::less<>>, std::less<>>
      nodes_by_network_id_;
  std::map<std::string, const Network*, std::less<>> networks_by_id_;
  RelationMap effective_;
  RelationMap reverse_;
  mutable base::Mutex cache_mutex_;
  mutable std::map<std::string, std::vector<NetworkForwardingNode>, std::less<>> forwarding_cache_
      GUARDED_BY(cache_mutex_);
};

std::unique_ptr<NetworkReachabilityGraph> NewNetworkReachabilityGraph(
    const std::vector<Node*>& nodes, const std::vector<Network*>& networks);

}  // namespace cv::security
