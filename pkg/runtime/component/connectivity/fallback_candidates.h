// The candidates of a fallback path's election: one per next-hop node among the path's intents,
// what that node's intents have in common, in one strict total order. The ranking keeps its
// working lists from one path to the next for their memory; one build uses it on one thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "pkg/runtime/component/connectivity/policy_index.h"
#include "pkg/runtime/component/connectivity/route_intent.h"

namespace cv::component::connectivity {

// One peer that could carry a fallback path: what its intents on the path have in common.
struct FallbackPathCandidate {
  std::string peer_id;
  RouteIntentEntry representative;  // the least of its intents in the route intent order
  int effect_count = 0;             // the fallback groups of the path it carries
  int preference = 0;               // the worst preference of its routes, 0 (best) to 4
  bool usable = true;               // every one of its intents is usable
  base::Duration latency{};         // its peer's latency when known and usable, else 0
};

// -1, 0 or 1: more fallback groups first, then lower preference, then a usable candidate with
// known latency before any other and the lower such latency first, then peer id, then the
// representative's route id. A strict total order over any candidates.
int CompareFallbackPathCandidates(const FallbackPathCandidate& a, const FallbackPathCandidate& b);

// An intent standing in an election, with its route's position, fallback keys and what the
// election asks of its route and next hop, gathered in one visit to each.
struct FallbackElectionIntent {
  const RouteIntentEntry* intent = nullptr;
  std::size_t route_index = 0;
  FallbackKeyNumber path = 0;
  FallbackKeyNumber group = 0;
  NodeNumber hop = 0;        // the route's next-hop node
  int preference = 0;        // the route's fallback preference
  bool usable = false;       // whether the route can carry the path
  base::Duration latency{};  // the hop peer's latency when it is usable (at least 0), else 0
};

// A FallbackPathCandidate as an election holds it: its peer id and representative where they
// are kept, among the policy's node ids and in intents.
struct FallbackElectionCandidate {
  const std::string* peer_id = nullptr;
  const RouteIntentEntry* representative = nullptr;
  int effect_count = 0;
  int preference = 0;
  bool usable = true;
  base::Duration latency{};
};

// The candidate of this peer id, or null.
const FallbackElectionCandidate* FindCandidate(
    std::span<const FallbackElectionCandidate> candidates, const std::string& peer_id);

class FallbackCandidateRanking {
 public:
  // The candidates of one path's intents, in the order of CompareFallbackPathCandidates, their
  // peer ids among node_ids (by node number). Valid until the next call.
  std::span<const FallbackElectionCandidate> Rank(std::span<const FallbackElectionIntent> intents,
                                                  const std::vector<std::string>& node_ids);

 private:
  std::vector<std::pair<NodeNumber, const FallbackElectionIntent*>> by_hop_;
  std::vector<FallbackKeyNumber> effects_;  // one node's groups, with repeats
  std::vector<FallbackElectionCandidate> candidates_;
};

}  // namespace cv::component::connectivity
