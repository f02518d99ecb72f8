#include "pkg/runtime/component/connectivity/fallback_candidates.h"

#include <algorithm>
#include <string_view>

namespace cv::component::connectivity {
namespace {

int FallbackSign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// The parts of a candidate that order it.
struct CandidateOrder {
  int effect_count = 0;
  int preference = 0;
  bool usable = true;
  base::Duration latency{};
  std::string_view peer_id;
  std::string_view route_id;  // the representative's
};

int CompareCandidateOrder(const CandidateOrder& a, const CandidateOrder& b) {
  if (int c = FallbackSign(b.effect_count, a.effect_count)) return c;
  if (int c = FallbackSign(a.preference, b.preference)) return c;
  // A latency counts only for a usable candidate. Comparing latencies only when both are usable
  // would leave an unusable candidate unordered against usable ones at this step and break
  // transitivity; every candidate gets a rank here instead.
  const auto latency_rank = [](const CandidateOrder& c) {
    const bool known = c.usable && c.latency > base::Duration::zero();
    return std::pair{known ? 0 : 1, known ? c.latency : base::Duration::zero()};
  };
  if (int c = FallbackSign(latency_rank(a), latency_rank(b))) return c;
  if (int c = FallbackSign(a.peer_id, b.peer_id)) return c;
  return FallbackSign(a.route_id, b.route_id);
}

}  // namespace

int CompareFallbackPathCandidates(const FallbackPathCandidate& a, const FallbackPathCandidate& b) {
  const auto order = [](const FallbackPathCandidate& c) {
    return CandidateOrder{c.effect_count, c.preference, c.usable,
                          c.latency,      c.peer_id,    c.representative.route_id};
  };
  return CompareCandidateOrder(order(a), order(b));
}

const FallbackElectionCandidate* FindCandidate(
    std::span<const FallbackElectionCandidate> candidates, const std::string& peer_id) {
  for (const FallbackElectionCandidate& c : candidates) {
    if (*c.peer_id == peer_id) return &c;
  }
  return nullptr;
}

std::span<const FallbackElectionCandidate> FallbackCandidateRanking::Rank(
    std::span<const FallbackElectionIntent> intents, const std::vector<std::string>& node_ids) {
  // The intents by next-hop node, each node's in their given order.
  auto& by_hop = by_hop_;
  by_hop.clear();
  for (const FallbackElectionIntent& e : intents) by_hop.emplace_back(e.hop, &e);
  // Node numbers are ordered as the ids are.
  const auto by_node = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(by_hop.begin(), by_hop.end(), by_node)) {
    std::stable_sort(by_hop.begin(), by_hop.end(), by_node);
  }
  std::vector<FallbackElectionCandidate>& candidates = candidates_;
  candidates.clear();
  std::vector<FallbackKeyNumber>& effects = effects_;
  for (std::size_t first = 0, end = 0; first < by_hop.size(); first = end) {
    const NodeNumber hop = by_hop[first].first;
    FallbackElectionCandidate c;
    c.peer_id = &node_ids[hop];
    // One node, one peer: the latency of every intent's hop is the node's.
    c.latency = by_hop[first].second->latency;
    const RouteIntentEntry* representative = by_hop[first].second->intent;
    effects.clear();
    for (end = first; end < by_hop.size() && by_hop[end].first == hop; ++end) {
      const FallbackElectionIntent& e = *by_hop[end].second;
      effects.push_back(e.group);
      c.preference = std::max(c.preference, e.preference);
      c.usable = c.usable && e.usable;
      if (end != first && CompareRouteIntents(*e.intent, *representative) < 0) {
        representative = e.intent;
      }
    }
    c.representative = representative;
    std::sort(effects.begin(), effects.end());
    c.effect_count =
        static_cast<int>(std::unique(effects.begin(), effects.end()) - effects.begin());
    candidates.push_back(c);
  }
  const auto order = [](const FallbackElectionCandidate& c) {
    return CandidateOrder{c.effect_count, c.preference, c.usable,
                          c.latency,      *c.peer_id,   c.representative->route_id};
  };
  std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return CompareCandidateOrder(order(a), order(b)) < 0;
  });
  return candidates;
}

}  // namespace cv::component::connectivity
