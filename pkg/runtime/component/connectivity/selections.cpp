#include "pkg/runtime/component/connectivity/selections.h"

#include <fmt/format.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/connectivity/identity.h"
#include "pkg/runtime/component/connectivity/component.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::connectivity {
namespace {

using IDSet = std::unordered_set<std::string_view>;

bool Contains(const IDSet& set, std::string_view id) { return set.find(id) != set.end(); }

// The route starts at the local node and belongs to a target.
bool LocalTargetRoute(const PolicyRoute& route, const CompiledPolicy& policy) {
  return !route.target_id.empty() && route.src_node_id == policy.local_node_id;
}

bool SelectableRoute(const PolicyRoute& route) {
  return route.connectivity_class == ::cv::connectivity::kConnectivityClassSelectable;
}

base::Error NotSelectable(std::string_view id) {
  return base::Errorf("{}: target {} is not selectable",
                      runshared::ErrInvalidConnectivityTargetSelection, base::Quote(id));
}

base::Error InvalidID(std::string_view id) {
  if (base::Error err = ::cv::connectivity::ValidateID(id, "target")) {
    return base::Errorf("{}: {}", runshared::ErrInvalidConnectivityTargetSelection, err);
  }
  return {};
}

// The reply, or stopped_error once stopped is done without one.
base::Error AwaitSelectionReply(const base::ChanPtr<SelectionReply>& reply,
                                const base::Context& stopped, base::Error stopped_error) {
  if (base::Result<SelectionReply> answer = reply->Recv(stopped); answer.ok()) {
    return answer->error;
  }
  if (std::optional<SelectionReply> late = reply->TryRecv()) return late->error;
  return stopped_error;
}

}  // namespace

base::Error ValidateSelectableTargetIDs(std::span<const TargetID> ids,
                                        const CompiledPolicy* policy) {
  IDSet selectable;
  if (policy != nullptr) {
    for (const PolicyRoute& route : policy->routes) {
      if (LocalTargetRoute(route, *policy) && SelectableRoute(route)) {
        selectable.insert(route.target_id);
      }
    }
  }
  for (const TargetID& id : ids) {
    CV_RETURN_IF_ERROR(InvalidID(id));
    if (!Contains(selectable, id)) return NotSelectable(id);
  }
  return {};
}

base::Result<std::vector<TargetID>> MergeSelectedTargetIDsForNode(
    std::span<const TargetID> current, std::string_view serial, std::span<const TargetID> requested,
    const CompiledPolicy* policy) {
  const std::string node(base::TrimSpace(serial));
  if (node.empty()) {
    return base::Errorf("{}: node serial is required",
                        runshared::ErrInvalidConnectivityTargetSelection);
  }
  IDSet group;
  IDSet selectable;
  if (policy != nullptr) {
    for (const PolicyRoute& route : policy->routes) {
      if (!LocalTargetRoute(route, *policy) || route.dst_node_id != node) continue;
      group.insert(route.target_id);
      if (SelectableRoute(route)) selectable.insert(route.target_id);
    }
  }
  if (group.empty())
    return base::Errorf("{}: {}", runshared::ErrConnectivityTargetGroupNotFound, node);

  std::vector<TargetID> wanted;
  IDSet wanted_set;
  for (const TargetID& raw : requested) {
    const std::string_view id = base::TrimSpace(raw);
    CV_RETURN_IF_ERROR(InvalidID(id));
    if (!Contains(group, id)) {
      return base::Errorf("{}: target {} does not belong to node {}",
                          runshared::ErrInvalidConnectivityTargetSelection, base::Quote(id),
                          base::Quote(node));
    }
    if (!Contains(selectable, id)) return NotSelectable(id);
    if (wanted_set.insert(id).second) wanted.emplace_back(id);
  }

  std::vector<TargetID> merged;
  IDSet kept;
  for (const TargetID& id : current) {
    if (Contains(selectable, id)) {
      if (!Contains(wanted_set, id)) continue;
      kept.insert(id);
    }
    merged.push_back(id);
  }
  for (const TargetID& id : wanted) {
    if (!Contains(kept, id)) merged.push_back(id);
  }
  std::vector<TargetID> collapsed;
  for (TargetID& id : merged) {
    if (collapsed.empty() || collapsed.back() != id) collapsed.push_back(std::move(id));
  }
  return collapsed;
}

bool SetPreferredSourcePeersForNode(PreferredSourcePeers& peers, std::string_view serial,
                                    std::span<const TargetID> current,
                                    std::span<const TargetID> requested) {
  const std::string node(base::TrimSpace(serial));
  const std::vector<TargetID> selection =
      NormalizeSelectedTargetIDs(current).value_or(std::vector<TargetID>{});
  const std::vector<TargetID> wanted =
      NormalizeSelectedTargetIDs(requested).value_or(std::vector<TargetID>{});
  const IDSet selected(selection.begin(), selection.end());
  const IDSet wanted_set(wanted.begin(), wanted.end());
  bool changed = false;
  for (const TargetID& id : wanted) {
    if (Contains(selected, id)) continue;
    std::string& peer = peers[id];
    if (peer != node) {
      peer = node;
      changed = true;
    }
  }
  changed |= std::erase_if(peers, [&](const auto& entry) {
               return entry.second == node && !Contains(wanted_set, entry.first);
             }) > 0;
  return changed;
}

base::Error EnqueueSelectedTargetIDs(const base::ChanPtr<SelectedTargetIDUpdate>& queue,
                                     const base::Context& stopped, std::vector<TargetID> ids) {
  auto reply = base::MakeChan<SelectionReply>(1);
  if (queue->Send(stopped, SelectedTargetIDUpdate{std::move(ids), reply})) {
    return base::Error::New("connectivity component is stopped");
  }
  return AwaitSelectionReply(
      reply, stopped,
      base::Error::New("connectivity component stopped before applying selected target update"));
}

base::Error EnqueueSelectedTargetIDsForNode(const base::ChanPtr<SelectedTargetGroupUpdate>& queue,
                                            const base::Context& stopped, std::string_view serial,
                                            std::vector<TargetID> ids) {
  auto reply = base::MakeChan<SelectionReply>(1);
  SelectedTargetGroupUpdate update{std::string(base::TrimSpace(serial)), std::move(ids), reply};
  if (queue->Send(stopped, std::move(update))) return runshared::ErrConnectivityCommandUnavailable;
  return AwaitSelectionReply(reply, stopped, runshared::ErrConnectivityCommandUnavailable);
}

base::Error Component::SetSelectedTargetIDs(const std::vector<TargetID>& ids) {
  connectivity::State current = State();
  msg::NullableList<TargetID> next = NormalizeSelectedTargetIDs(ids);
  const std::vector<TargetID> next_ids = next.value_or(std::vector<TargetID>{});
  CV_RETURN_IF_ERROR(ValidateSelectableTargetIDs(
      next_ids, compiled_policy_ ? &compiled_policy_->policy : nullptr));
  const IDSet selected(next_ids.begin(), next_ids.end());
  const bool pruned = std::erase_if(preferred_source_peers_, [&](const auto& entry) {
                        return !Contains(selected, entry.first);
                      }) > 0;
  if (next_ids == current.selected_target_ids.value_or(std::vector<TargetID>{}) && !pruned) {
    return {};
  }
  current.selected_target_ids = std::move(next);
  ApplySelectionChange(std::move(current));
  return {};
}

base::Error Component::SetSelectedTargetIDsForNode(const std::string& serial,
                                                   const std::vector<TargetID>& ids) {
  connectivity::State current = State();
  const std::vector<TargetID> selection =
      current.selected_target_ids.value_or(std::vector<TargetID>{});
  base::Result<std::vector<TargetID>> merged = MergeSelectedTargetIDsForNode(
      selection, serial, ids, compiled_policy_ ? &compiled_policy_->policy : nullptr);
  if (!merged.ok()) return merged.error();
  const bool peers_changed =
      SetPreferredSourcePeersForNode(preferred_source_peers_, serial, selection, ids);
  if (NormalizeSelectedTargetIDs(*merged).value_or(std::vector<TargetID>{}) != selection ||
      !peers_changed) {
    return SetSelectedTargetIDs(*merged);
  }
  ApplySelectionChange(std::move(current));
  return {};
}

void Component::ApplySelectionChange(connectivity::State state) {
  ++intent_generation_;
  state.preferred_source_peers = ClonePreferredSourcePeers(preferred_source_peers_);
  ApplyActivationState(state);
}

}  // namespace cv::component::connectivity
