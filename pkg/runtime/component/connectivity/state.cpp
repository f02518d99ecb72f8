#include "pkg/runtime/component/connectivity/state.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace cv::component::connectivity {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("selectedTargetIds", r.selected_target_ids);
  v.OmitEmpty("preferredSourcePeers", r.preferred_source_peers);
  v.Field("requestedConnectivity", r.requested_connectivity);
  v.Field("reportedConnectivity", r.reported_connectivity);
}

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

template <class T>
std::span<const T> ValuesOf(const msg::NullableList<T>& list) {
  return list ? std::span<const T>(*list) : std::span<const T>();
}

}  // namespace

CV_DEFINE_JSON(State)

State State::Normalize() const {
  State out;
  out.selected_target_ids = NormalizeSelectedTargetIDs(ValuesOf(selected_target_ids));
  out.preferred_source_peers =
      NormalizePreferredSourcePeers(preferred_source_peers, ValuesOf(out.selected_target_ids));
  out.requested_connectivity.dst_targets =
      NormalizeActiveTargets(requested_connectivity.dst_targets);
  out.reported_connectivity = NormalizeReportedConnectivity(reported_connectivity);
  return out;
}

msg::NullableList<TargetID> NormalizeSelectedTargetIDs(std::span<const TargetID> ids) {
  if (ids.empty()) return std::nullopt;
  std::vector<TargetID> kept;
  std::unordered_set<std::string> seen;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    std::string id = Trimmed(*it);
    if (seen.insert(id).second) kept.push_back(std::move(id));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

msg::NullableList<msg::ActiveTarget> NormalizeActiveTargets(
    const msg::NullableList<msg::ActiveTarget>& targets) {
  if (!targets) return std::nullopt;
  std::vector<msg::ActiveTarget> out;
  out.reserve(targets->size());
  for (const msg::ActiveTarget& t : *targets) {
    out.push_back({Trimmed(t.src_node_id), Trimmed(t.dst_node_id), Trimmed(t.target_id)});
  }
  return out;
}

msg::ConnectivityReported NormalizeReportedConnectivity(const msg::ConnectivityReported& reported) {
  const auto present = [](const msg::NullableList<msg::ActiveTarget>& list) {
    return NormalizeActiveTargets(list).value_or(std::vector<msg::ActiveTarget>{});
  };
  return {present(reported.src_targets), present(reported.dst_targets)};
}

msg::NullableList<std::string> SortCompactStrings(std::span<const std::string> texts) {
  if (texts.empty()) return std::nullopt;
  std::vector<std::string> out(texts.begin(), texts.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PreferredSourcePeers NormalizePreferredSourcePeers(const PreferredSourcePeers& peers,
                                                   std::span<const TargetID> selection) {
  PreferredSourcePeers out;
  for (const auto& [target, peer] : ClonePreferredSourcePeers(peers)) {
    if (std::find(selection.begin(), selection.end(), target) != selection.end()) {
      out.emplace(target, peer);
    }
  }
  return out;
}

PreferredSourcePeers ClonePreferredSourcePeers(const PreferredSourcePeers& peers) {
  PreferredSourcePeers out;
  for (const auto& [target, peer] : peers) {
    std::string trimmed = Trimmed(peer);
    if (!target.empty() && !trimmed.empty()) out.emplace(target, std::move(trimmed));
  }
  return out;
}

}  // namespace cv::component::connectivity
