// FallbackSelectionsHeld: the fallback elections a build takes over from the previous one and
// hands on to the next: the peer held for each fallback path with its challenger, the switches
// made for the component's log, and when the elections want to be evaluated again. A held peer
// gives way to a faster challenger only once it has been faster without a break for the hold
// time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "pkg/runtime/component/connectivity/fallback_candidates.h"
#include "pkg/runtime/component/connectivity/fallback_paths.h"
#include "pkg/runtime/component/connectivity/peer_table.h"
#include "pkg/runtime/component/connectivity/policy_index.h"

namespace cv::component::connectivity {

// The held choice for one fallback path.
struct FallbackSelection {
  std::string peer_id;
  std::string challenger_peer_id;  // a faster peer that qualifies to replace it; empty when none
  base::Time challenger_since;     // since when it qualifies without a break; zero when none

  friend bool operator==(const FallbackSelection&, const FallbackSelection&) = default;
};

// Fallback path key -> the election held for it; the key's text outlives the numbers one
// policy gives its paths.
using FallbackSelections = std::unordered_map<std::string, FallbackSelection>;

inline constexpr std::string_view kFallbackReasonLowerLatency = "lower latency sustained for 30s";
inline constexpr std::string_view kFallbackReasonIncumbentUnusable =
    "incumbent cannot carry the path";

// One switch of a fallback path's peer, for the component's log.
struct FallbackSelectionChange {
  std::string previous_peer_id;
  std::string selected_peer_id;
  base::Duration previous_latency{};
  base::Duration selected_latency{};
  std::string reason;

  friend bool operator==(const FallbackSelectionChange&, const FallbackSelectionChange&) = default;
};

// "unknown" for 0 or less, else the duration's text.
std::string FallbackLatencyLogString(base::Duration latency);
// The log line of one switch: `Switched fallback route peer from "A" (50ms) to "B" (44ms): ...`.
std::string FallbackSelectionChangeLine(const FallbackSelectionChange& change);

class FallbackSelectionsHeld {
 public:
  // None held, the clock at zero.
  FallbackSelectionsHeld() = default;
  // held: the elections kept since the previous build; now: the fallback clock's reading.
  FallbackSelectionsHeld(FallbackSelections held, base::Time now);

  base::Time now() const { return now_; }
  // By fallback path key.
  const FallbackSelections& selections() const { return selections_; }

  // Holds the user's preferred peer for the path, without a challenger or a change record.
  void Prefer(const std::string& path_key, const std::string& peer_id);
  // The election of a fallback path proper over its ranked candidates (at least one, the best
  // first): the held peer stays unless it cannot carry the path as the best can (then the
  // best, a switch), or a usable peer of as many groups has been faster without a break for the
  // hold time, by 5 ms or a fifth of the held peer's latency (then that one, a switch). With
  // none held, the best. peers tell the latency of the held peer a switch leaves.
  const FallbackElectionCandidate& Elect(const std::string& path_key,
                                         std::span<const FallbackElectionCandidate> candidates,
                                         const PeerTable& peers);

  // The switches made, in their order.
  const std::vector<FallbackSelectionChange>& changes() const { return changes_; }
  std::vector<FallbackSelectionChange> TakeChanges() { return std::move(changes_); }
  // The earliest time a challenge will have lasted the hold time; zero when none is pending.
  base::Time next_reevaluation() const { return next_reevaluation_; }

  // The selections to hold for the next build: those of the paths (numbered by paths_by_key)
  // that are fallback paths proper with a peer, a path whose election was not evaluated
  // without its challenger. Empty when none survives.
  FallbackSelections Retained(
      const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
      const FallbackPaths& paths) const;
  // The same, made of the held selections, which it leaves empty.
  FallbackSelections TakeRetained(
      const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
      const FallbackPaths& paths);

 private:
  // Holds the winner for the path, without a challenger; a change_reason asks for a change
  // record when another peer was held.
  void Select(FallbackSelection& selection, const FallbackElectionCandidate& winner,
              std::optional<std::string_view> change_reason, const PeerTable& peers);
  // The challenger qualifies to replace the held peer: from now on unless it already did.
  // Whether it has for the hold time; until it has, the elections want to be evaluated again
  // when it will have.
  bool ChallengeHeldLongEnough(FallbackSelection& selection, const std::string& challenger_peer_id);

  static std::optional<FallbackSelection> RetainedSelection(
      const std::string& path_key, const FallbackSelection& selection,
      const std::unordered_map<std::string, FallbackKeyNumber>& paths_by_key,
      const FallbackPaths& paths);

  FallbackSelections selections_;
  base::Time now_;
  base::Time next_reevaluation_;
  std::vector<FallbackSelectionChange> changes_;
};

}  // namespace cv::component::connectivity
