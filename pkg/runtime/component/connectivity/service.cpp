#include "pkg/runtime/component/connectivity/service.h"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "base/mutex.h"
#include "logging/level.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::connectivity {

ResolvedPolicySnapshot ConnectivityServiceImpl::GetResolvedPolicySnapshot() const {
  base::ReaderLock lock(mu_);
  return resolved_snapshot_.Clone();
}

void ConnectivityServiceImpl::ReadResolvedPolicySnapshot(
    const std::function<void(const ResolvedPolicySnapshot&)>& read) const {
  base::ReaderLock lock(mu_);
  read(resolved_snapshot_);
}

std::uint64_t ConnectivityServiceImpl::ResolvedPolicyGeneration() const {
  base::ReaderLock lock(mu_);
  return resolved_snapshot_.generation;
}

std::pair<runshared::ConnectivitySubscriberID, base::ChanPtr<runshared::ConnectivityChangedEvent>>
ConnectivityServiceImpl::Subscribe(bool initial) {
  base::MutexLock lock(mu_);
  return subscribers_.Subscribe(initial);
}

void ConnectivityServiceImpl::Unsubscribe(runshared::ConnectivitySubscriberID id) {
  base::MutexLock lock(mu_);
  subscribers_.Unsubscribe(id);
}

base::Error ConnectivityServiceImpl::SetSelectedTargetIDs(const std::vector<TargetID>& ids) {
  SelectedTargetIDsHandler handler;
  {
    base::ReaderLock lock(mu_);
    handler = set_selected_target_ids_;
  }
  if (!handler) return runshared::ErrConnectivityCommandUnavailable;
  return handler(ids);
}

base::Error ConnectivityServiceImpl::SetSelectedTargetIDsForNode(const std::string& node_serial,
                                                                 const std::vector<TargetID>& ids) {
  SelectedTargetIDsForNodeHandler handler;
  {
    base::ReaderLock lock(mu_);
    handler = set_selected_target_ids_for_node_;
  }
  if (!handler) return runshared::ErrConnectivityCommandUnavailable;
  return handler(node_serial, ids);
}

ConnectivityServiceImpl::StoreResult ConnectivityServiceImpl::UpdateResolvedEffectiveState(
    ResolvedPolicySnapshot snapshot, const State& state) {
  ResolvedPolicySnapshot next = std::move(snapshot);
  next.generation = 0;
  msg::ConnectivityReported reported = NormalizeReportedConnectivity(state.reported_connectivity);
  base::MutexLock lock(mu_);
  const auto same = resolved_snapshot_.CompareContentSharingStamps(next);
  const bool changed = !same.equal_content;
  const bool notify = !same.equal_notification_content;
  if (changed) {
    next.generation = ++resolved_generation_;
    std::swap(resolved_snapshot_, next);
  }
  reported_ = std::move(reported);
  if (notify) PublishLocked();
  return {changed, notify, resolved_generation_, std::move(next)};
}

void ConnectivityServiceImpl::ClearResolvedPolicySnapshot() {
  const ResolvedPolicySnapshot empty;
  base::MutexLock lock(mu_);
  const auto same = resolved_snapshot_.CompareContent(empty);
  if (same.equal_content) return;
  const bool notify = !same.equal_notification_content;
  resolved_snapshot_ = empty;
  resolved_snapshot_.generation = ++resolved_generation_;
  if (notify) PublishLocked();
}

void ConnectivityServiceImpl::SetReportedConnectivity(const State& state) {
  msg::ConnectivityReported reported = NormalizeReportedConnectivity(state.reported_connectivity);
  base::MutexLock lock(mu_);
  reported_ = std::move(reported);
}

msg::ConnectivityReported ConnectivityServiceImpl::ReportedConnectivity() const {
  base::ReaderLock lock(mu_);
  return NormalizeReportedConnectivity(reported_);
}

void ConnectivityServiceImpl::SetSelectedTargetIDsHandler(SelectedTargetIDsHandler handler) {
  base::MutexLock lock(mu_);
  set_selected_target_ids_ = std::move(handler);
}

void ConnectivityServiceImpl::SetSelectedTargetIDsForNodeHandler(
    SelectedTargetIDsForNodeHandler handler) {
  base::MutexLock lock(mu_);
  set_selected_target_ids_for_node_ = std::move(handler);
}

void ConnectivityServiceImpl::PublishLocked() {
  const runshared::SignalCounts counts = subscribers_.Signal({});
  if (!log_.CurrLevel().Enabled(logging::kTraceLevel)) return;
  const ResolvedPolicySnapshot& s = resolved_snapshot_;
  std::size_t desired = 0;
  std::size_t operational = 0;
  for (const auto& route : s.routes) {
    if (!route.IsDesired()) continue;
    ++desired;
    if (route.IsOperational()) ++operational;
  }
  log_.Tracef(
      "Published ConnectivityChanged notification: generation={} manifestGeneration={} "
      "intentGeneration={} peerFactsGeneration={} peers={} targets={} routes={} desiredRoutes={} "
      "operationalRoutes={} localNetworks={} selectedTargets={} diagnostics={} subscribers={} "
      "enqueued={} coalesced={}",
      s.generation, s.manifest_generation, s.intent_generation, s.peer_facts_generation,
      s.peers.size(), s.targets.size(), s.routes.size(), desired, operational,
      s.local_networks.size(), s.selected_target_ids.size(), s.diagnostics.size(),
      counts.subscribers, counts.enqueued, counts.coalesced);
}

}  // namespace cv::component::connectivity
