// FallbackPaths: what one build knows of each fallback path, by the path's number: the next-hop
// nodes its routes' intents bring (whether more than one occurs, which makes it a fallback path
// proper), the peer its election chose, and whether the election was evaluated rather than
// kept from the first election.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pkg/runtime/component/connectivity/policy_index.h"

namespace cv::component::connectivity {

class FallbackPaths {
 public:
  // count paths, none with a hop, a winner or an evaluation.
  void Reset(std::size_t count);

  // An intent's route on the path runs through hop.
  void AddHop(FallbackKeyNumber path, NodeNumber hop);
  // Whether more than one next-hop node occurs among the intents' routes on the path.
  bool IsFallbackPath(FallbackKeyNumber path) const;

  // The path's peer, a policy node id; null: none yet.
  const std::string* Winner(FallbackKeyNumber path) const { return winners_[path]; }
  void SetWinner(FallbackKeyNumber path, const std::string* peer_id) { winners_[path] = peer_id; }
  // Every path's peer, by path number.
  std::span<const std::string* const> winners() const { return winners_; }

  bool Evaluated(FallbackKeyNumber path) const { return evaluated_[path]; }
  void MarkEvaluated(FallbackKeyNumber path) { evaluated_[path] = true; }

 private:
  std::vector<NodeNumber> hops_;  // the first hop seen, or IndexedPolicy::kNoNode
  std::vector<bool> multi_hop_;
  std::vector<const std::string*> winners_;
  std::vector<bool> evaluated_;
};

}  // namespace cv::component::connectivity
