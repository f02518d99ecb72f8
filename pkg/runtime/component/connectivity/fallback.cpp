// The fallback election: of the routes that differ only in the peer they run through, one peer
// per fallback path carries the traffic. A held peer stays until it cannot carry the path or
// another peer has been clearly faster for 30 s; the user's preferred peer wins at once.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;

bool CountsAsAvailable(RouteAvailabilityWord availability) {
  return availability != RouteAvailabilityWord::kBlocked &&
         availability != RouteAvailabilityWord::kUnverified &&
         availability != RouteAvailabilityWord::kUnavailable;
}

}  // namespace

int EffectiveBuilder::FallbackRoutePreference(std::size_t route_index,
                                              const ResolvedPeer* hop_peer) const {
  if (AvailabilityAt(route_index) == RouteAvailabilityWord::kUnavailable) return 4;
  if (!positions_.RemoteNode(positions_.HopNodeAt(route_index))) return 0;
  if (hop_peer == nullptr) return 3;
  const PeerTable::Summary& summary = peers_.SummaryOf(*hop_peer);
  if (summary.usable) return 0;
  if (summary.online) return 1;
  if (summary.offline) return 3;
  return 2;
}

bool EffectiveBuilder::FallbackRouteUsable(std::size_t route_index,
                                           const ResolvedPeer* hop_peer) const {
  if (!CountsAsAvailable(AvailabilityAt(route_index))) return false;
  if (!positions_.RemoteNode(positions_.HopNodeAt(route_index))) return true;
  return hop_peer != nullptr && peers_.SummaryOf(*hop_peer).usable;
}

const EffectiveBuilder::ElectionCandidate* EffectiveBuilder::PreferredFallbackPathCandidate(
    std::span<const ElectionCandidate> candidates) const {
  if (preferred_source_peers_.empty()) return nullptr;
  for (const ElectionCandidate& c : candidates) {
    const TargetID* target = &c.representative->target_id;
    if (target->empty()) {
      if (const PolicyRoute* route = RouteByID(c.representative->route_id)) {
        target = &route->target_id;
      }
    }
    auto preferred = preferred_source_peers_.find(*target);
    if (preferred == preferred_source_peers_.end()) continue;
    const std::string_view peer = base::TrimSpace(preferred->second);
    if (!peer.empty() && peer == *c.peer_id) return &c;
  }
  return nullptr;
}

const std::string* EffectiveBuilder::ChooseFallbackPathPeer(
    const std::string& path_key, FallbackKeyNumber path,
    std::span<const ElectionIntent> path_intents) {
  const std::span<const ElectionCandidate> candidates =
      candidate_ranking_.Rank(path_intents, positions_.indexed().node_ids);
  if (candidates.empty()) return nullptr;
  if (const std::string* decided = fallback_paths_.Winner(path)) {
    if (const ElectionCandidate* held = FindCandidate(candidates, *decided)) return held->peer_id;
  }
  fallback_paths_.MarkEvaluated(path);
  const ElectionCandidate* chosen = nullptr;
  // The user's preferred peer: "explicit peer preference".
  if (const ElectionCandidate* preferred = PreferredFallbackPathCandidate(candidates)) {
    fallback_selections_.Prefer(path_key, *preferred->peer_id);
    chosen = preferred;
  } else if (!fallback_paths_.IsFallbackPath(path)) {
    chosen = &candidates.front();
  } else {
    chosen = &fallback_selections_.Elect(path_key, candidates, peers_);
  }
  fallback_paths_.SetWinner(path, chosen->peer_id);
  return chosen->peer_id;
}

EffectiveBuilder::ElectionIntent EffectiveBuilder::ElectionPartOf(std::size_t route_index) const {
  const ResolvedPeer* peer = HopPeerAt(route_index);
  return {.route_index = route_index,
          .path = positions_.FallbackPathAt(route_index),
          .group = positions_.FallbackGroupAt(route_index),
          .hop = positions_.HopNodeAt(route_index),
          .preference = FallbackRoutePreference(route_index, peer),
          .usable = FallbackRouteUsable(route_index, peer),
          .latency = peer != nullptr && peers_.SummaryOf(*peer).usable
                         ? std::max(peers_.SummaryOf(*peer).latency, base::Duration::zero())
                         : base::Duration::zero()};
}

EffectiveBuilder::ElectionIntent EffectiveBuilder::ElectionIntentOf(const RouteIntentEntry& intent,
                                                                    std::size_t route_index) const {
  ElectionIntent e = ElectionPartOf(route_index);
  e.intent = &intent;
  return e;
}

EffectiveBuilder::FallbackRoutes EffectiveBuilder::ChooseFallbackRoutes(
    std::span<const RouteIntentEntry> candidates) {
  const ElectedRoutes elected = ElectFallbackRoutes(PositionedByID(candidates));
  FallbackRoutes routes;
  for (const PositionedIntent& w : elected.winners) routes.winners.push_back(*w.intent);
  for (const PositionedIntent& l : elected.losers) routes.losers.push_back(*l.intent);
  return routes;
}

EffectiveBuilder::ElectedRoutes EffectiveBuilder::ElectFallbackRoutesAt(
    std::span<const std::size_t> route_indices) {
  std::vector<PositionedIntent> entries;
  entries.reserve(route_indices.size());
  for (std::size_t i : route_indices) entries.push_back({intents_.strongest()[i], i});
  return ElectFallbackRoutes(entries);
}

EffectiveBuilder::ElectedRoutes EffectiveBuilder::ElectFallbackRoutes(
    std::span<const PositionedIntent> entries) {
  // By fallback path in the order of the path keys' texts (as the numbers are), each path's in
  // their given order: placed by counting, as most paths hold one intent or a few, each
  // gathered as it is placed. Within one path by fallback group, within one group in the route
  // intent order.
  std::vector<std::uint32_t> next(positions_.indexed().fallback_paths_by_key.size() + 1, 0);
  for (const PositionedIntent& e : entries) ++next[positions_.FallbackPathAt(e.route_index) + 1];
  for (std::size_t p = 1; p < next.size(); ++p) next[p] += next[p - 1];
  std::vector<ElectionIntent> by_path(entries.size());
  for (const PositionedIntent& e : entries) {
    by_path[next[positions_.FallbackPathAt(e.route_index)]++] =
        ElectionIntentOf(*e.intent, e.route_index);
  }
  for (std::size_t first = 0, end = 0; first < by_path.size(); first = end) {
    for (end = first + 1; end < by_path.size() && by_path[end].path == by_path[first].path; ++end) {
    }
    if (end - first < 2) continue;
    std::sort(by_path.begin() + static_cast<std::ptrdiff_t>(first),
              by_path.begin() + static_cast<std::ptrdiff_t>(end),
              [](const ElectionIntent& a, const ElectionIntent& b) {
                if (a.group != b.group) return a.group < b.group;
                return CompareRouteIntents(*a.intent, *b.intent) < 0;
              });
  }
  ElectedRoutes result;
  result.winners.reserve(entries.size());
  const std::span<const ElectionIntent> all(by_path);
  for (std::size_t first = 0, end = 0; first < all.size(); first = end) {
    for (end = first; end < all.size() && all[end].path == all[first].path; ++end) {
    }
    const std::span<const ElectionIntent> path_intents = all.subspan(first, end - first);
    const std::string* peer =
        ChooseFallbackPathPeer(positions_.FallbackPathKeyAt(path_intents.front().route_index),
                               path_intents.front().path, path_intents);
    if (peer == nullptr) continue;
    for (std::size_t g = 0, g_end = 0; g < path_intents.size(); g = g_end) {
      for (g_end = g;
           g_end < path_intents.size() && path_intents[g_end].group == path_intents[g].group;
           ++g_end) {
      }
      const std::span<const ElectionIntent> group = path_intents.subspan(g, g_end - g);
      auto winner = std::find_if(group.begin(), group.end(), [&](const ElectionIntent& e) {
        const std::string& hop = positions_.indexed().node_ids[e.hop];
        return &hop == peer || hop == *peer;
      });
      group_winners_.SetLatest(group.front().group,
                               winner == group.end() ? nullptr : winner->intent);
      for (auto it = group.begin(); it != group.end(); ++it) {
        (it == winner ? result.winners : result.losers).push_back({it->intent, it->route_index});
      }
    }
  }
  return result;
}

std::string EffectiveBuilder::FallbackSuppressionCause(std::size_t winner_index) const {
  const PolicyRoute& route = policy_routes_[winner_index];
  auto preferred = preferred_source_peers_.find(route.target_id);
  if (preferred != preferred_source_peers_.end()) {
    const std::string_view peer = base::TrimSpace(preferred->second);
    if (!peer.empty() && peer == positions_.HopAt(winner_index)) {
      return std::string(model::kRouteSuppressionCausePreferredPeer);
    }
  }
  return std::string(model::kRouteSuppressionCauseFallbackElection);
}

void EffectiveBuilder::RecordFallbackSuppressions(std::span<const RouteIntentEntry> winners,
                                                  std::span<const RouteIntentEntry> losers) {
  if (losers.empty()) return;
  RecordFallbackSuppressions(PositionedByID(winners), PositionedByID(losers));
}

void EffectiveBuilder::RecordFallbackSuppressions(std::span<const PositionedIntent> winners,
                                                  std::span<const PositionedIntent> losers) {
  if (losers.empty()) return;
  // The winners of the losers' groups only; null while a group has none.
  std::unordered_map<FallbackKeyNumber, const PositionedIntent*> winner_by_key;
  for (const PositionedIntent& loser : losers) {
    winner_by_key.emplace(positions_.FallbackGroupAt(loser.route_index), nullptr);
  }
  for (const PositionedIntent& w : winners) {
    auto group = winner_by_key.find(positions_.FallbackGroupAt(w.route_index));
    if (group != winner_by_key.end()) group->second = &w;
  }
  for (const PositionedIntent& loser : losers) {
    const PositionedIntent* winner =
        winner_by_key.at(positions_.FallbackGroupAt(loser.route_index));
    if (winner == nullptr) continue;
    const RouteID& winner_id = winner->intent->route_id;
    if (winner_id.empty() || winner_id == loser.intent->route_id) continue;
    suppressions_.Add(loser.intent->route_id, std::span(&winner_id, 1));
    suppressions_.SetCause(loser.intent->route_id, FallbackSuppressionCause(winner->route_index));
  }
}

FallbackSelections EffectiveBuilder::RetainedFallbackSelections() const {
  return fallback_selections_.Retained(positions_.indexed().fallback_paths_by_key, fallback_paths_);
}

FallbackSelections EffectiveBuilder::TakeRetainedFallbackSelections() {
  return fallback_selections_.TakeRetained(positions_.indexed().fallback_paths_by_key,
                                           fallback_paths_);
}

}  // namespace cv::component::connectivity
