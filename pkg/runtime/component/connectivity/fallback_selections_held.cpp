#include "pkg/runtime/component/connectivity/fallback_selections_held.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/strings.h"

namespace cv::component::connectivity {
namespace {

constexpr base::Duration kFallbackSwitchMargin = std::chrono::milliseconds(5);
constexpr double kFallbackSwitchRatio = 0.2;
constexpr base::Duration kFallbackHoldTime = std::chrono::seconds(30);

}  // namespace

std::string FallbackLatencyLogString(base::Duration latency) {
  if (latency <= base::Duration::zero()) return "unknown";
  return base::FormatDuration(latency);
}

std::string FallbackSelectionChangeLine(const FallbackSelectionChange& change) {
  return fmt::format("Switched fallback route peer from {} ({}) to {} ({}): {}",
                     base::Quote(change.previous_peer_id),
                     FallbackLatencyLogString(change.previous_latency),
                     base::Quote(change.selected_peer_id),
                     FallbackLatencyLogString(change.selected_latency), change.reason);
}

FallbackSelectionsHeld::FallbackSelectionsHeld(FallbackSelections held, base::Time now)
    : selections_(std::move(held)), now_(now) {}

void FallbackSelectionsHeld::Prefer(const std::string& path_key, const std::string& peer_id) {
  selections_[path_key] = FallbackSelection{peer_id, {}, {}};
}

const FallbackElectionCandidate& FallbackSelectionsHeld::Elect(
    const std::string& path_key, std::span<const FallbackElectionCandidate> candidates,
    const PeerTable& peers) {
  const FallbackElectionCandidate& best = candidates.front();
  // One look-up for the path's held election.
  FallbackSelection& held = selections_[path_key];
  if (held.peer_id.empty()) {
    // "initial fallback election"
    Select(held, best, std::nullopt, peers);
    return best;
  }
  const FallbackElectionCandidate* incumbent = FindCandidate(candidates, held.peer_id);
  if (incumbent == nullptr || incumbent->effect_count < best.effect_count || !incumbent->usable) {
    Select(held, best, kFallbackReasonIncumbentUnusable, peers);
    return best;
  }
  const FallbackElectionCandidate* challenger = nullptr;
  for (const FallbackElectionCandidate& c : candidates) {
    if (c.effect_count != best.effect_count || !c.usable || c.latency <= base::Duration::zero()) {
      continue;
    }
    if (challenger == nullptr || c.latency < challenger->latency) challenger = &c;
  }
  const base::Duration i = incumbent->latency;
  const bool challenges =
      challenger != nullptr && challenger != incumbent && i > base::Duration::zero() &&
      challenger->latency < i &&
      (i - challenger->latency >= kFallbackSwitchMargin ||
       static_cast<double>((i - challenger->latency).count()) / static_cast<double>(i.count()) >=
           kFallbackSwitchRatio);
  if (!challenges) {
    held.challenger_peer_id.clear();
    held.challenger_since = base::Time{};
    return *incumbent;
  }
  if (!ChallengeHeldLongEnough(held, *challenger->peer_id)) return *incumbent;
  Select(held, *challenger, kFallbackReasonLowerLatency, peers);
  return *challenger;
}

void FallbackSelectionsHeld::Select(FallbackSelection& selection,
                                    const FallbackElectionCandidate& winner,
                                    std::optional<std::string_view> change_reason,
                                    const PeerTable& peers) {
  const std::string& peer_id = *winner.peer_id;
  if (change_reason && !selection.peer_id.empty() && selection.peer_id != peer_id) {
    base::Duration previous_latency{};
    if (const ::cv::connectivity::ResolvedPeer* peer = peers.Find(selection.peer_id)) {
      previous_latency = peer->latency;
    }
    changes_.push_back({.previous_peer_id = selection.peer_id,
                        .selected_peer_id = peer_id,
                        .previous_latency = previous_latency,
                        .selected_latency = winner.latency,
                        .reason = std::string(*change_reason)});
  }
  selection = FallbackSelection{peer_id, {}, {}};
}

bool FallbackSelectionsHeld::ChallengeHeldLongEnough(FallbackSelection& selection,
                                                     const std::string& challenger_peer_id) {
  if (selection.challenger_peer_id != challenger_peer_id || selection.challenger_since.IsZero()) {
    selection.challenger_peer_id = challenger_peer_id;
    selection.challenger_since = now_;
  }
  const base::Time deadline = selection.challenger_since.Add(kFallbackHoldTime);
  if (!(now_ < deadline)) return true;
  if (next_reevaluation_.IsZero() || next_reevaluation_ > deadline) next_reevaluation_ = deadline;
  return false;
}

std::optional<FallbackSelection> FallbackSelectionsHeld::RetainedSelection(
    const std::string& path_key, const FallbackSelection& selection,
    const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
    const FallbackPaths& paths) {
  auto path = paths_by_key.find(path_key);
  if (selection.peer_id.empty() || path == paths_by_key.end() ||
      !paths.IsFallbackPath(path->second)) {
    return std::nullopt;
  }
  if (!paths.Evaluated(path->second)) return FallbackSelection{selection.peer_id, {}, {}};
  return selection;
}

FallbackSelections FallbackSelectionsHeld::Retained(
    const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
    const FallbackPaths& paths) const {
  FallbackSelections retained;
  for (const auto& [key, selection] : selections_) {
    if (std::optional<FallbackSelection> kept =
            RetainedSelection(key, selection, paths_by_key, paths)) {
      retained.emplace(key, std::move(*kept));
    }
  }
  return retained;
}

FallbackSelections FallbackSelectionsHeld::TakeRetained(
    const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
    const FallbackPaths& paths) {
  for (auto it = selections_.begin(); it != selections_.end();) {
    std::optional<FallbackSelection> kept =
        RetainedSelection(it->first, it->second, paths_by_key, paths);
    if (!kept) {
      it = selections_.erase(it);
      continue;
    }
    it->second = std::move(*kept);
    ++it;
  }
  return std::move(selections_);
}

}  // namespace cv::component::connectivity
